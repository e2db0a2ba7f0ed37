/*
 * Lets the application's exit stop servers that no window owns yet. spawn_tracked stores a process
 * descriptor for each new server in the shared state, and StartTracking::leave removes it. Exit
 * calls end_starts_locked with servers_mutex held, then signals the returned copies through
 * terminate_starting and passes them to finish_starting, which waits, kills what is left and
 * closes them.
 */
#include "editor/kiv/start_tracking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace kiv {
namespace {

// Used twice by finish_starting, after SIGTERM and again after SIGKILL, so the two waits together
// take about 10 s at most.
constexpr std::chrono::milliseconds kStopBudget{5000};

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A process descriptor keeps naming the same process, so a reused pid cannot be hit.
void send(int pidfd, int signo) { (void)::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0); }

// Waits until every process of `pidfds` has ended or `limit` has passed;
// the descriptors of those still running.
std::vector<int> wait_ended(std::vector<int> pidfds, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pidfds.empty()) {
    std::vector<pollfd> polls;
    for (int fd : pidfds) polls.push_back(pollfd{fd, POLLIN, 0});
    // Worked out anew each round, so the limit covers the whole group and not each process.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::vector<int> running;
    for (const auto& p : polls) {
      if (p.revents == 0) {
        running.push_back(p.fd);
      } else {
        ::close(p.fd);
      }
    }
    pidfds.swap(running);
  }
  // These are still open, and closing them is left to the caller.
  return pidfds;
}

}  // namespace

// The moved-from state pointer is null, so leave() on the source does nothing and the entry has
// one holder.
StartTracking::StartTracking(StartTracking&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

StartTracking& StartTracking::operator=(StartTracking&& other) noexcept {
  if (this != &other) {
    // The entry held so far must go first, or its descriptor would stay in the map with nobody to
    // remove it.
    leave();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void StartTracking::leave() {
  if (!state_) return;
  int fd = -1;
  {
    std::lock_guard lock(state_->servers_mutex);
    auto it = state_->starting.find(id_);
    if (it != state_->starting.end()) {
      // Taken out of the map under the lock, so exit can no longer copy this descriptor when it is
      // closed below.
      fd = it->second;
      state_->starting.erase(it);
    }
  }
  if (fd >= 0) ::close(fd);
  state_.reset();
}

core::Result<std::unique_ptr<Process>> spawn_tracked(const std::shared_ptr<State>& state, const Command& command,
                                                     StartTracking& tracking) {
  // Held across the check, the spawn and the registration. If exit could step in between, it would
  // miss a server that had just started.
  std::lock_guard lock(state->servers_mutex);
  if (state->exiting) return core::fail("cancelled");
  auto process = Process::start(command);
  if (!process) return process;
  // Our child, not reaped yet: the descriptor names it. Without pidfds (a
  // kernel before 5.3) the server is reached once a window owns it.
  int pidfd = open_pidfd((*process)->pid());
  if (pidfd >= 0) {
    std::uint64_t id = ++state->next_start;
    state->starting.emplace(id, pidfd);
    tracking.state_ = state;
    tracking.id_ = id;
  }
  return process;
}

std::vector<int> end_starts_locked(State& state) {
  // Set under the same lock that spawn_tracked takes, so each later start is refused and the
  // copies below cover the registered ones.
  state.exiting = true;
  std::vector<int> copies;
  for (const auto& [id, fd] : state.starting) {
    // Copied because leave() may close the original as soon as the lock is released, and its
    // number could then name another file.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) copies.push_back(copy);
  }
  return copies;
}

void terminate_starting(const std::vector<int>& pidfds) {
  for (int fd : pidfds) send(fd, SIGTERM);
}

void finish_starting(std::vector<int> pidfds) {
  auto left = wait_ended(std::move(pidfds), kStopBudget);
  for (int fd : left) send(fd, SIGKILL);
  // Those that end after the kill are closed while waiting; this loop closes the rest.
  for (int fd : wait_ended(std::move(left), kStopBudget)) ::close(fd);
}

}  // namespace kiv
