#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

namespace core {
namespace {

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::atomic<bool> refusing{false};

TaskPool& tasks() {
  // Lives until exit: detached threads use it.
  static auto* pool = new TaskPool({std::max<std::size_t>(16, 4 * cores()), std::chrono::milliseconds(20),
                                    std::chrono::milliseconds(30000), 256});
  return *pool;
}

TaskPool& blocking() {
  static auto* pool = new TaskPool({std::max<std::size_t>(8, 2 * cores()), std::chrono::milliseconds(20),
                                    std::chrono::milliseconds(30000), 64});
  return *pool;
}

// Its tasks wait on the user, a process or the disk: threads are added as
// soon as every one of them waits.
TaskPool& waiting() {
  static auto* pool = new TaskPool({std::max<std::size_t>(16, 4 * cores()), std::chrono::milliseconds(20),
                                    std::chrono::milliseconds(30000), 256});
  return *pool;
}

}  // namespace

bool spawn(std::function<void()> task) { return !refusing && tasks().post(std::move(task)); }

bool spawn_blocking(std::function<void()> work) { return !refusing && blocking().post(std::move(work)); }

bool spawn_waiting(std::function<void()> task) { return !refusing && waiting().post(std::move(task)); }

void refuse_new_tasks(bool refuse) { refusing = refuse; }

TaskPool::TaskPool(Limits limits, ThreadMaker make_thread)
    : limits_(limits), make_thread_(make_thread ? std::move(make_thread) : ThreadMaker(&start_detached)) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  work_cv_.notify_all();
  watch_cv_.notify_all();
  ended_cv_.wait(lock, [this] { return threads_ == 0 && !watching_; });
}

std::size_t TaskPool::threads() {
  std::lock_guard lock(m_);
  return threads_;
}

bool TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(m_);
  std::uint64_t id = ++next_id_;
  queue_.push_back({id, std::move(task)});
  if (!unclaimed()) {
    work_cv_.notify_one();
    return true;
  }
  if (threads_ >= std::min(limits_.busy_threads, limits_.most_threads)) {
    // Enough threads run: the task waits for one of them, or for the watch
    // to add a thread when none of them comes back.
    if (!watching_) {
      watching_ = true;
      lock.unlock();
      bool made = make_thread_([this] { watch(); });
      lock.lock();
      if (!made) watching_ = false;
    }
    watch_cv_.notify_one();
    return true;
  }
  if (add_thread(lock)) return true;
  // No new thread: keep the task only when a thread is free for it by now.
  if (!unclaimed()) {
    work_cv_.notify_one();
    return true;
  }
  auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Queued& q) { return q.id == id; });
  if (it == queue_.end()) return true;  // a thread took it meanwhile
  std::function<void()> dropped = std::move(it->task);
  queue_.erase(it);
  lock.unlock();
  return false;  // `dropped` and what it holds go here, outside the lock
}

bool TaskPool::add_thread(std::unique_lock<std::mutex>& lock) {
  ++threads_;
  ++starting_;
  lock.unlock();
  bool made = make_thread_([this] { work(); });
  lock.lock();
  if (!made) {
    --threads_;
    --starting_;
  }
  return made;
}

void TaskPool::work() {
  std::unique_lock lock(m_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, limits_.idle_end, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front().task);
    queue_.pop_front();
    ++taken_;
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  ended_cv_.notify_all();
}

void TaskPool::watch() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    if (!unclaimed()) {
      watch_cv_.wait(lock);
      continue;
    }
    std::uint64_t before = taken_;
    auto progress = [&] { return stopping_ || taken_ != before || !unclaimed(); };
    if (watch_cv_.wait_for(lock, limits_.starved_after, progress)) continue;
    // Nothing was taken for a while: every thread waits on something. At
    // the most threads, the queued tasks wait for one of them instead.
    if (threads_ >= limits_.most_threads) continue;
    add_thread(lock);  // when none can be made, the next round tries again
  }
  watching_ = false;
  ended_cv_.notify_all();
}

void WakeSignal::notify() {
  {
    std::lock_guard lock(m_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  bool got = cv_.wait_for(lock, timeout, [this] { return permit_; });
  permit_ = false;
  return got;
}

void WakeSignal::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return permit_; });
  permit_ = false;
}

}  // namespace core
