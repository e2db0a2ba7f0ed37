#pragma once
// Editor servers from the moment their runtime is spawned. Until a window
// owns a server it is held only by the task that waits for its
// announcement; its entry in `State::starting` lets the application's exit
// reach it there too. Entries hold process descriptors (pidfd), which keep
// naming the same process after it has been reaped, so signals sent through
// them can never reach another process that took over its number.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.hpp"
#include "editor/kiv/process.hpp"
#include "editor/kiv/state.hpp"

namespace kiv {

// A server's entry in `State::starting`; the entry goes with it.
class StartTracking {
 public:
  StartTracking() = default;
  ~StartTracking() { leave(); }
  StartTracking(StartTracking&& other) noexcept;
  StartTracking& operator=(StartTracking&& other) noexcept;
  StartTracking(const StartTracking&) = delete;
  StartTracking& operator=(const StartTracking&) = delete;

  // Removes the entry (once).
  void leave();

 private:
  friend core::Result<std::unique_ptr<Process>> spawn_tracked(const std::shared_ptr<State>&, const Command&,
                                                              StartTracking&);
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// Starts `command` and enters it (into `tracking`, which holds no entry yet) in `State::starting`, both under the
// servers' lock, so that an exit sees either no process or its entry. Once
// the application is ending nothing is started and the error is "cancelled";
// otherwise the error is the operating system's text.
core::Result<std::unique_ptr<Process>> spawn_tracked(const std::shared_ptr<State>& state, const Command& command,
                                                     StartTracking& tracking);

// At exit, with the servers' lock held: marks the application as ending and
// takes copies of the descriptors of every server still starting.
std::vector<int> end_starts_locked(State& state);

// Sends SIGTERM to each.
void terminate_starting(const std::vector<int>& pidfds);
// Waits up to 5 s for them to end, kills those left and waits for them (up
// to 5 s more); closes the descriptors.
void finish_starting(std::vector<int> pidfds);

}  // namespace kiv
