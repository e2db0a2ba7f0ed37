#pragma once
// Tasks and the blocking pool.
//
// Every command call and every scheme request runs as its own task. A task may
// wait (for the network, a job, a dialog): the task pool starts another thread
// whenever no idle one is free, so a waiting task never holds up the others.
// Long CPU or disk work (hashing, unpacking, assembly) goes to the blocking
// pool, so it never delays a page's request.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace core {

// Runs `task` on the task pool; returns at once.
void spawn(std::function<void()> task);

// Runs `work` on the blocking pool; returns at once.
void spawn_blocking(std::function<void()> work);

// A wake-up signal with one stored permit: notify() before wait() is not lost.
class WakeSignal {
 public:
  void notify();
  // Waits until notified or until `timeout` passes; true when notified.
  // Consumes the permit.
  bool wait_for(std::chrono::milliseconds timeout);
  void wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace core
