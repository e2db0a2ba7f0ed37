/*
 * Starts child processes with posix_spawn and collects their exit statuses. Process::start wires
 * up the pipes and returns an owner holding the application's ends; its waiting methods reap
 * through waitpid and keep the decoded status, because a child can be reaped only once. read_all
 * takes over the descriptor it drains, while write_all leaves its descriptor open. Destroying an
 * owner whose child still runs closes the pipes but sends no signal; a detached thread then does
 * the reaping.
 */
#include "editor/kiv/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace kiv {
namespace {

std::string os_text(int err) { return std::generic_category().message(err); }

// Resetting to -1 makes a second call do nothing, so cleanup and close_pipes can run over ends
// already closed or handed away.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Fills one of the two fields: an exit with 3 gives code 3, while a SIGKILL gives signal 9 and no
// code, so success() is false for it.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// The application's environment with `overrides` set on top.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    // An overridden name is skipped here and appended once below, so the child does not get both
    // the old and the new entry.
    if (overrides.count(name)) continue;
    out.push_back(std::move(entry));
  }
  for (auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

core::Result<std::unique_ptr<Process>> Process::start(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // -1 marks an end that was never opened, which lets cleanup run from any failure point.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  Stdio modes[3] = {command.in, command.out, command.err};
  auto cleanup = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  };

  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == Stdio::Pipe) {
      // O_CLOEXEC keeps these ends out of a program another thread may start at this moment; the
      // copy made by dup2 in the child lacks the flag and survives the exec.
      if (::pipe2(pipes[fd], O_CLOEXEC) != 0) {
        int err = errno;
        cleanup();
        return core::fail(os_text(err));
      }
      // The child's end: the read end for its input, the write end otherwise.
      int child_end = fd == 0 ? pipes[fd][0] : pipes[fd][1];
      posix_spawn_file_actions_adddup2(&actions, child_end, fd);
    }
  }
  // Nothing else of this process leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The actions run in the child before the exec, so a relative program path is looked up from
  // this folder.
  if (command.cwd && !command.cwd->empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  }

  // A blocked mask and ignored signals pass through an exec. Resetting them lets the SIGTERM that
  // stops a server take effect even if this thread blocks it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  for (auto& a : command.args) argv_text.push_back(a);
  // The pointers refer into argv_text, so it must be complete first: a later push_back could move
  // the strings. The same order holds for the environment below.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(command.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    cleanup();
    return core::fail(os_text(rc));
  }

  auto process = std::unique_ptr<Process>(new Process());
  process->pid_ = pid;
  // Keep the application's ends; close the child's.
  if (modes[0] == Stdio::Pipe) std::swap(process->in_, pipes[0][1]);
  // The swap leaves -1 in the array, so the cleanup below closes only the child's ends. If the
  // application kept this pipe's write end, read_all would never see the end of the output.
  if (modes[1] == Stdio::Pipe) std::swap(process->out_, pipes[1][0]);
  if (modes[2] == Stdio::Pipe) std::swap(process->err_, pipes[2][0]);
  cleanup();
  return process;
}

Process::~Process() {
  close_pipes();
  if (!reaped_ && pid_ > 0) {
    // Nobody waits for it any more: reap it when it ends, so it leaves no
    // zombie behind.
    pid_t pid = pid_;
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

// Clearing the member passes ownership on: close_pipes and the destructor then leave this
// descriptor alone.
int Process::take_stdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}
int Process::take_stderr() {
  int fd = err_;
  err_ = -1;
  return fd;
}
void Process::close_stdin() { close_fd(in_); }
void Process::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Process::signal(int signo) {
  // Once reaped, the pid may be given to an unrelated process, so it is no longer signalled.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signo);
}

std::optional<ExitStatus> Process::try_wait() {
  if (reaped_) return status_;
  int status = 0;
  // WNOHANG gives 0 while the child runs; that and a failure both come back as nullopt.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode(status);
    return status_;
  }
  return std::nullopt;
}

core::Result<ExitStatus> Process::wait() {
  if (reaped_) return *status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    // An interrupted wait is simply repeated. Any other failure is returned with reaped_ still
    // false.
    if (r < 0 && errno == EINTR) continue;
    return core::fail(os_text(errno));
  }
  reaped_ = true;
  status_ = decode(status);
  return *status_;
}

std::optional<ExitStatus> Process::wait_until(std::chrono::steady_clock::time_point deadline) {
  // Asked before the deadline is looked at, so a process that has already ended is reported even
  // when the deadline is past.
  if (auto status = try_wait()) return status;
  // A process descriptor becomes readable when the process ends; without
  // one (an old kernel), ask every 20 ms.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    // Rounded up, so 0.4 ms left still means a 1 ms wait instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // The cap keeps the value within poll's int; a longer wait goes round the loop again, so 150
      // s takes three polls.
      int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (n < 0 && errno != EINTR) {
        ::close(pidfd);
        pidfd = -1;
      }
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
    if (auto status = try_wait()) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // A last look catches a process that ended just as the deadline passed.
  return try_wait();
}

std::string read_all(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached at the end of the stream, which comes once every copy of the write end is closed, or
    // on an error; what was read so far is returned in both cases.
    break;
  }
  ::close(fd);
  return out;
}

core::Status write_all(int fd, std::string_view bytes) {
  // SIGPIPE is held back on this thread while writing, and a pending one is
  // taken out afterwards, so a reader that went away gives EPIPE only.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it here is enough and
  // other threads keep their masks.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may take only part of the bytes; the rest goes out on the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == EPIPE) {
    timespec zero{0, 0};
    // This must come before the old mask returns, or the pending signal would be delivered then.
    // The zero timeout makes the call return at once when none is pending.
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return core::fail(os_text(err));
  return {};
}

}  // namespace kiv
