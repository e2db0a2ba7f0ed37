#pragma once
// Tasks, the waiting pool and the blocking pool.
//
// Every command call and every scheme request runs as its own task. The
// task pool serves the pages' requests and the commands that answer at once
// (or from a callback): nothing there waits for long. What may wait for long
// costs no thread where it can: a download job's callers are answered when
// it ends, and the HTTP client drives its transfers from one thread of its
// own and answers from their end. What still waits on something else (a
// dialog, the browser's return, a process, file work of any length, a
// download job) runs on the waiting pool, which starts another thread when
// every one of its threads waits, up to a bound, so those never hold up a
// page's request. Long CPU or disk work (hashing, unpacking, assembly) goes
// to the blocking pool.
//
// Starting a task never throws: when no thread can be made for it, it is not
// run and the caller is told, so it can answer instead.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace core {

// The answer to a page whose command could not be started.
inline constexpr std::string_view kCannotStart = "Zephrin is too busy to do this right now. Try again.";

// Runs `task` on the task pool; returns at once. False when the task could
// not be started (no thread was free and none could be made): it is then
// destroyed without running.
bool spawn(std::function<void()> task);

// Runs `work` on the blocking pool; returns at once. False as for spawn().
bool spawn_blocking(std::function<void()> work);

// Runs `task`, which may wait for long, on the waiting pool; returns at
// once. False as for spawn().
bool spawn_waiting(std::function<void()> task);

// Calls `start` with a one-shot callback and waits on the calling thread
// until it was called; its value. For callers with a thread of their own
// (tests, a job): a command never waits so.
template <class T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  start([slot](T value) {
    std::lock_guard lock(slot->m);
    slot->value.emplace(std::move(value));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->value.has_value(); });
  return std::move(*slot->value);
}

// For tests: while on, spawn() and spawn_blocking() start nothing and
// return false, as when the system has no thread left to give.
void refuse_new_tasks(bool refuse);

// A pool of threads that run queued tasks.
//
// Up to `busy_threads` threads are started as tasks come in and find no idle
// thread. Past that, a burst of short tasks waits for the running threads,
// and another thread is added only when no queued task has been taken for
// `starved_after` (every thread waits on something), so tasks that wait on
// each other never starve. The pool never grows past `most_threads`: then
// queued tasks wait for a thread to come free. Idle threads end after
// `idle_end`.
class TaskPool {
 public:
  struct Limits {
    std::size_t busy_threads = 16;
    std::chrono::milliseconds starved_after{20};
    std::chrono::milliseconds idle_end{30000};
    std::size_t most_threads = 256;
  };
  // Starts a detached thread running `body`; false when none could be made.
  using ThreadMaker = std::function<bool(std::function<void()> body)>;

  explicit TaskPool(Limits limits, ThreadMaker make_thread = {});
  // Waits for every queued and running task and for the threads to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; false when it cannot be run: no thread is free for it,
  // the pool is below its limit and no new thread could be made.
  bool post(std::function<void()> task);

  // Threads of the pool now, busy or idle.
  std::size_t threads();

 private:
  struct Queued {
    std::uint64_t id;
    std::function<void()> task;
  };
  bool unclaimed() const { return queue_.size() > idle_ + starting_; }
  bool add_thread(std::unique_lock<std::mutex>& lock);
  void work();
  void watch();

  const Limits limits_;
  ThreadMaker make_thread_;
  std::mutex m_;
  std::condition_variable work_cv_, watch_cv_, ended_cv_;
  std::deque<Queued> queue_;
  std::uint64_t next_id_ = 0;
  std::uint64_t taken_ = 0;  // tasks taken from the queue so far
  std::size_t threads_ = 0;  // workers alive (the watcher not counted)
  std::size_t idle_ = 0;     // workers waiting for a task
  std::size_t starting_ = 0; // workers made that have not looked at the queue yet
  bool watching_ = false;
  bool stopping_ = false;
};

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
