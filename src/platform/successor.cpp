#include "platform/successor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/system_text.hpp"

extern char** environ;

namespace platform {
namespace {

constexpr int kSuccessorFd = 3;


// This process's environment, with the variable naming the successor's end.
std::vector<std::string> successor_environment() {
  std::string prefix = std::string(kRestartFdVariable) + "=";
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.emplace_back(*e);
  }
  out.push_back(prefix + std::to_string(kSuccessorFd));
  return out;
}

}  // namespace

std::optional<bool> await_report(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return std::nullopt;
    char byte = 0;
    ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got == 1) return true;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

namespace {

std::mutex started_mutex;
std::optional<StartedSuccessor> started;  // guarded by started_mutex

// Reaps a successor that ended without its report and says how it ended.
std::string ended_text(pid_t pid) {
  std::string text = "the program ended before it started";
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid) return text;
  if (WIFEXITED(status)) return text + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  if (WIFSIGNALED(status)) return text + " (" + ::strsignal(WTERMSIG(status)) + ")";
  return text;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

core::Status start_successor(const fs::path& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return core::fail(core::system_text(errno));
  int ours = pair[0];
  // The successor's end above descriptor 3, so that placing it at 3 is always
  // a real duplication (which clears close-on-exec).
  int theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kSuccessorFd + 1);
  int dup_error = errno;
  ::close(pair[1]);
  if (theirs < 0) {
    ::close(ours);
    return core::fail(core::system_text(dup_error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, kSuccessorFd);
  // Nothing else of this process leaks into the successor.
  posix_spawn_file_actions_addclosefrom_np(&actions, kSuccessorFd + 1);
  // It starts as a program started afresh: no blocked signals, default handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text = args.empty() ? std::vector<std::string>{program.string()} : args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = successor_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (spawned != 0) {
    ::close(ours);
    return core::fail(core::system_text(spawned));
  }

  std::optional<bool> reported = await_report(ours, limit);
  if (reported && *reported) {
    // Our end stays open until this process has ended its work: its end, or
    // a byte through it, is what the successor waits for before it touches
    // the user's files.
    std::lock_guard lock(started_mutex);
    started = StartedSuccessor{pid, ours};
    return {};
  }
  ::close(ours);
  if (!reported) {
    stop(pid);
    return core::fail("the program gave no sign of starting in time");
  }
  return core::fail(ended_text(pid));
}

std::optional<StartedSuccessor> started_successor() {
  std::lock_guard lock(started_mutex);
  return started;
}

int take_restart_fd() {
  const char* value = std::getenv(kRestartFdVariable);
  if (value == nullptr) return -1;
  std::string text = value;
  ::unsetenv(kRestartFdVariable);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int fd = std::atoi(text.c_str());
  if (fd < kSuccessorFd) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

void report_started(int fd) {
  const char byte = '1';
  while (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
