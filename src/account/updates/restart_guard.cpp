#include "account/updates/restart_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/updates/installation.hpp"
#include "account/updates/trial.hpp"
#include "core/files.hpp"
#include "platform/successor.hpp"

namespace updates {
namespace {

bool plain_number(const std::string& text) {
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The signals by which a session ends: the guard sees its job through.
constexpr int kSessionSignals[] = {SIGTERM, SIGINT, SIGHUP};

// An ignored signal stays ignored across exec, so the guard ignores them
// from before its exec on; the previous version gets the default actions back.
void session_signals(void (*action)(int)) {
  for (int sig : kSessionSignals) ::signal(sig, action);
}

// The update's record, marked confirmed before anything of the previous
// installation goes: a guard lost while removing it leaves a confirmed
// record, never a half-removed previous installation to put back.
void confirm(const fs::path& installed) {
  auto record = load_trial_record(installed);
  if (!record || !*record) return;
  (*record)->confirmed = true;
  (void)save_trial_record(installed, **record);
}

// Starts the previous version, now the installation again, in place of this
// process, as it was started before. Returns only when that fails.
int start_previous(const Guard& guard) {
  fs::path program = guard.installed / guard.program_name;
  if (!fs::exists(program)) return 1;
  std::vector<std::string> args = guard.args;
  if (args.empty()) args.push_back(program.string());
  auto argv = pointers(args);
  session_signals(SIG_DFL);
  if (guard.lock >= 0) ::fcntl(guard.lock, F_SETFD, FD_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Couldn't start the previous version again: %s\n", std::strerror(errno));
  return 1;
}

bool lock_number(const std::string& text) { return text == "-1" || plain_number(text); }

}  // namespace

std::vector<std::string> guard_command_line(const Guard& guard) {
  std::vector<std::string> out = {guard.program_name,
                                  kGuardArgument,
                                  std::to_string(guard.socket),
                                  std::to_string(guard.successor),
                                  std::to_string(guard.lock),
                                  guard.installed.string(),
                                  guard.previous.string(),
                                  guard.program_name,
                                  "--"};
  out.insert(out.end(), guard.args.begin(), guard.args.end());
  return out;
}

std::optional<Guard> read_guard_command_line(const std::vector<std::string>& args) {
  if (args.size() < 9 || args[1] != kGuardArgument || args[8] != "--") return std::nullopt;
  if (!plain_number(args[2]) || !plain_number(args[3]) || !lock_number(args[4])) return std::nullopt;
  Guard guard;
  guard.socket = std::stoi(args[2]);
  guard.successor = std::stoi(args[3]);
  guard.lock = std::stoi(args[4]);
  guard.installed = args[5];
  guard.previous = args[6];
  guard.program_name = args[7];
  if (guard.socket < 3 || guard.successor <= 0 || (guard.lock != -1 && guard.lock < 3) || guard.installed.empty() ||
      guard.previous.empty() || guard.program_name.empty()) {
    return std::nullopt;
  }
  guard.args.assign(args.begin() + 9, args.end());
  return guard;
}

core::Status watch(const Guard& guard, std::chrono::milliseconds limit) {
  const char go = 'g';
  while (::send(guard.socket, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  std::optional<bool> reported = platform::await_report(guard.socket, limit);
  ::close(guard.socket);
  if (reported && *reported) {
    confirm(guard.installed);
    core::remove_quietly(guard.previous);
    remove_trial_record(guard.installed);
    return {};
  }
  stop(guard.successor);
  std::string why = reported ? "the new version ended before it had set up"
                             : "the new version did not finish setting up in time";
  if (auto back = put_back(guard.installed, guard.previous); !back) {
    return core::fail(why + "; the previous version couldn't be put back (" + back.error() + ") and is kept in " +
                      guard.previous.string());
  }
  remove_trial_record(guard.installed);
  return core::fail(why);
}

int run_guard(const Guard& guard) {
  session_signals(SIG_IGN);
  if (guard.lock >= 0) ::fcntl(guard.lock, F_SETFD, FD_CLOEXEC);
  auto watched = watch(guard);
  if (watched) return 0;
  std::fprintf(stderr, "The update couldn't be installed: %s\n", watched.error().c_str());
  return start_previous(guard);
}

std::optional<int> finish_trial_at_start(const std::vector<std::string>& args) {
  if (std::getenv(platform::kRestartFdVariable) != nullptr) return std::nullopt;
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto installed = installation_folder(program);
  if (!installed) return std::nullopt;
  struct stat st {};
  if (::lstat(trial_record_path(*installed).c_str(), &st) != 0) return std::nullopt;
  // Nobody else at work on it (its installing process, its guard, another start).
  auto lock = TrialLock::try_take(*installed);
  if (!lock) return std::nullopt;
  auto record = load_trial_record(*installed);
  if (!record) {
    std::fprintf(stderr, "The record of an unfinished update, %s, can't be read (%s); it is left as it is.\n",
                 trial_record_path(*installed).c_str(), record.error().c_str());
    return std::nullopt;
  }
  if (!*record) return std::nullopt;
  const TrialRecord& trial = **record;
  Guard guard;
  guard.installed = *installed;
  guard.previous = installed->parent_path() / trial.previous;
  guard.program_name = program.filename().string();
  guard.args = args;
  guard.lock = lock->fd();
  bool swapped = folder_inode(*installed) == trial.inode;
  if (!swapped || trial.confirmed) {
    // What is left: the new version that had set up keeps the installation,
    // or an update that never went in (or was undone) leaves its folder.
    core::remove_quietly(guard.previous);
    remove_trial_record(*installed);
    return std::nullopt;
  }
  // The new version on trial, unwatched: it runs again, watched from here.
  session_signals(SIG_IGN);
  auto started = platform::start_successor(program, args, kSetUpLimit);
  auto successor = started ? platform::started_successor() : std::nullopt;
  if (successor) {
    guard.socket = successor->socket;
    guard.successor = successor->pid;
    return run_guard(guard);
  }
  std::string why = started ? "the new version couldn't be watched" : started.error();
  std::fprintf(stderr, "The update couldn't be installed: the new version couldn't be started: %s\n", why.c_str());
  if (auto back = put_back(guard.installed, guard.previous); !back) {
    std::fprintf(stderr, "The previous version couldn't be put back (%s) and is kept in %s\n", back.error().c_str(),
                 guard.previous.c_str());
    session_signals(SIG_DFL);
    return 1;
  }
  remove_trial_record(*installed);
  return start_previous(guard);
}

void become_guard(platform::App& app) {
  auto restarting = app.state<Restarting>();
  if (!restarting) return;
  auto successor = platform::started_successor();
  if (successor) {
    Guard guard{successor->socket, successor->pid, kept_trial_lock(), restarting->installed, restarting->previous,
                restarting->program_name, app.args()};
    std::vector<std::string> args = guard_command_line(guard);
    auto argv = pointers(args);
    // The socket and the lock go over to the guard; everything else closes on exec.
    auto hand_over = [](int fd) {
      int flags = ::fcntl(fd, F_GETFD);
      return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    };
    if (hand_over(guard.socket) && (guard.lock < 0 || hand_over(guard.lock))) {
      session_signals(SIG_IGN);
      ::execv("/proc/self/exe", argv.data());
      session_signals(SIG_DFL);
    }
    std::fprintf(stderr, "Couldn't watch the new version: %s\n", std::strerror(errno));
  }
  core::remove_quietly(restarting->previous);
  remove_trial_record(restarting->installed);
}

}  // namespace updates
