#include "account/updates/restart_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "account/updates/installation.hpp"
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

}  // namespace

std::vector<std::string> guard_command_line(const Guard& guard) {
  std::vector<std::string> out = {guard.program_name,
                                  kGuardArgument,
                                  std::to_string(guard.socket),
                                  std::to_string(guard.successor),
                                  guard.installed.string(),
                                  guard.previous.string(),
                                  guard.program_name,
                                  "--"};
  out.insert(out.end(), guard.args.begin(), guard.args.end());
  return out;
}

std::optional<Guard> read_guard_command_line(const std::vector<std::string>& args) {
  if (args.size() < 8 || args[1] != kGuardArgument || args[7] != "--") return std::nullopt;
  if (!plain_number(args[2]) || !plain_number(args[3])) return std::nullopt;
  Guard guard;
  guard.socket = std::stoi(args[2]);
  guard.successor = std::stoi(args[3]);
  guard.installed = args[4];
  guard.previous = args[5];
  guard.program_name = args[6];
  if (guard.socket < 3 || guard.successor <= 0 || guard.installed.empty() || guard.previous.empty() ||
      guard.program_name.empty()) {
    return std::nullopt;
  }
  guard.args.assign(args.begin() + 8, args.end());
  return guard;
}

core::Status watch(const Guard& guard, std::chrono::milliseconds limit) {
  const char go = 'g';
  while (::send(guard.socket, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  std::optional<bool> reported = platform::await_report(guard.socket, limit);
  ::close(guard.socket);
  if (reported && *reported) {
    core::remove_quietly(guard.previous);
    return {};
  }
  stop(guard.successor);
  std::string why = reported ? "the new version ended before it had set up"
                             : "the new version did not finish setting up in time";
  if (auto back = put_back(guard.installed, guard.previous); !back) {
    return core::fail(why + "; the previous version couldn't be put back (" + back.error() + ") and is kept in " +
                      guard.previous.string());
  }
  return core::fail(why);
}

int run_guard(const Guard& guard) {
  auto watched = watch(guard);
  if (watched) return 0;
  std::fprintf(stderr, "The update couldn't be installed: %s\n", watched.error().c_str());
  if (!fs::exists(guard.installed / guard.program_name)) return 1;
  // The previous version, started afresh as it was started before.
  std::vector<std::string> args = guard.args;
  if (args.empty()) args.push_back((guard.installed / guard.program_name).string());
  auto argv = pointers(args);
  fs::path program = guard.installed / guard.program_name;
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Couldn't start the previous version again: %s\n", std::strerror(errno));
  return 1;
}

void become_guard(platform::App& app) {
  auto restarting = app.state<Restarting>();
  if (!restarting) return;
  auto successor = platform::started_successor();
  if (successor) {
    Guard guard{successor->socket, successor->pid, restarting->installed, restarting->previous,
                restarting->program_name, app.args()};
    std::vector<std::string> args = guard_command_line(guard);
    auto argv = pointers(args);
    // The socket goes over to the guard; everything else closes on exec.
    int flags = ::fcntl(guard.socket, F_GETFD);
    if (flags >= 0 && ::fcntl(guard.socket, F_SETFD, flags & ~FD_CLOEXEC) == 0) {
      ::execv("/proc/self/exe", argv.data());
    }
    std::fprintf(stderr, "Couldn't watch the new version: %s\n", std::strerror(errno));
  }
  core::remove_quietly(restarting->previous);
}

}  // namespace updates
