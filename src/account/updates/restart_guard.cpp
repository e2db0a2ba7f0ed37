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

// Starts what is installed (the previous version put back, or a new version
// that could not be undone) in place of this process, as the application was
// started, with the signals' default actions and without the trial lock.
// Returns only when that fails.
int start_installed(const Guard& guard) {
  fs::path program = guard.installed / guard.program_name;
  session_signals(SIG_DFL);
  if (guard.lock >= 0) ::fcntl(guard.lock, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> args = guard.args;
  if (args.empty()) args.push_back(program.string());
  auto argv = pointers(args);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Couldn't start %s: %s\n", program.c_str(), std::strerror(errno));
  return 1;
}

// The end of an update whose new version failed (`why`), once undone as far
// as it goes: says so on standard error and starts what is installed now.
// A new version that stays because the previous one could not go back runs
// once more as any start would (its record marked, it is no longer on
// trial); should its record still ask for a trial, nothing is started, since
// that start would run it on trial again, and so on without end.
int after_failure(const Guard& guard, const std::string& why, const Undone& undone) {
  if (undone.put_back) {
    std::fprintf(stderr, "The update couldn't be installed: %s\n", why.c_str());
    return start_installed(guard);
  }
  if (!undone.settled) {
    std::fprintf(stderr,
                 "The update couldn't be installed: %s; %s; its record %s can't be changed, so no version is "
                 "started\n",
                 why.c_str(), undone.put_back.error().c_str(), trial_record_path(guard.installed).c_str());
    session_signals(SIG_DFL);
    return 1;
  }
  std::fprintf(stderr,
               "The update couldn't be installed: %s; %s. The new version stays installed and starts once more, "
               "no longer on trial.\n",
               why.c_str(), undone.put_back.error().c_str());
  return start_installed(guard);
}

bool lock_number(const std::string& text) { return text == "-1" || plain_number(text); }

// Whether this process runs the very file `program`, not merely one that
// had that name when it started.
bool runs_the_file(const fs::path& program) {
  struct stat running {}, file {};
  return ::stat("/proc/self/exe", &running) == 0 && ::stat(program.c_str(), &file) == 0 &&
         running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

// A start goes on as the program `program` installed now: at once when this
// process runs it, or else by replacing this process with it, started with
// `args`. Returns when this process goes on.
void go_on_as_installed(const fs::path& program, const std::vector<std::string>& args) {
  if (runs_the_file(program)) return;
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  auto argv = pointers(copy);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Couldn't start %s: %s\n", program.c_str(), std::strerror(errno));
}

// The start's part in an update of `installed` that its record names:
// waits for whoever is at work on it, then finishes what is left of it.
// The exit status when this process became the new version's guard; none
// when the start goes on.
std::optional<int> finish_trial(const fs::path& installed, const fs::path& program,
                                const std::vector<std::string>& args) {
  const auto limit = static_cast<long long>(kTrialWaitLimit.count());
  bool waited = false;
  auto lock = TrialLock::take(installed, kTrialWaitLimit, [&] {
    waited = true;
    std::fprintf(stderr, "An update of %s is under way; this start waits for its end (at most %lld s).\n",
                 installed.c_str(), limit);
  });
  if (!lock) {
    if (waited) {
      std::fprintf(stderr,
                   "An update of %s is still under way after %lld s; this start goes on without waiting for its "
                   "end.\n",
                   installed.c_str(), limit);
    }
    return std::nullopt;
  }
  auto record = load_trial_record(installed);
  if (!record) {
    std::fprintf(stderr, "The record of an unfinished update, %s, can't be read (%s); it is left as it is.\n",
                 trial_record_path(installed).c_str(), record.error().c_str());
    return std::nullopt;
  }
  // None: the update that was under way is over.
  if (!*record) return std::nullopt;
  const TrialRecord& trial = **record;
  // Undone in vain earlier: the new version stays, and whatever is left
  // beside it stays too, for a person to look at.
  if (trial.abandoned) return std::nullopt;
  Guard guard;
  guard.installed = installed;
  guard.previous = installed.parent_path() / trial.previous;
  guard.program_name = program.filename().string();
  guard.args = args;
  guard.lock = lock->fd();
  bool swapped = folder_inode(installed) == trial.inode;
  if (!swapped || trial.confirmed) {
    // What is left: the new version that had set up keeps the installation,
    // or an update that never went in (or was undone) leaves its folder.
    core::remove_quietly(guard.previous);
    remove_trial_record(installed);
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
  return after_failure(guard, "the new version couldn't be started: " + why,
                       undo_update(guard.installed, guard.previous, guard.program_name));
}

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

Watched watch(const Guard& guard, std::chrono::milliseconds limit) {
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
  Watched watched;
  watched.set_up = core::fail(reported ? "the new version ended before it had set up"
                                       : "the new version did not finish setting up in time");
  watched.undone = undo_update(guard.installed, guard.previous, guard.program_name);
  return watched;
}

int run_guard(const Guard& guard) {
  session_signals(SIG_IGN);
  if (guard.lock >= 0) ::fcntl(guard.lock, F_SETFD, FD_CLOEXEC);
  auto watched = watch(guard);
  if (watched.set_up) return 0;
  return after_failure(guard, watched.set_up.error(), watched.undone);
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
  // Named before any wait: this program's own path changes when a trial
  // swaps its folder away.
  fs::path installed_program = *installed / program.filename();
  if (auto finished = finish_trial(*installed, installed_program, args)) return finished;
  go_on_as_installed(installed_program, args);
  return std::nullopt;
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
