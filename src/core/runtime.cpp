#include "core/runtime.hpp"

#include <deque>
#include <thread>

namespace core {
namespace {

// A pool that keeps idle threads for reuse and starts a new thread whenever
// every thread is busy. Idle threads end after a while without work.
class ElasticPool {
 public:
  void post(std::function<void()> job) {
    std::unique_lock lock(m_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
    // Every queued job needs a thread of its own that is free to take it.
    if (queue_.size() <= static_cast<std::size_t>(idle_)) return;
    ++threads_;
    lock.unlock();
    std::thread([this] { run(); }).detach();
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int threads_ = 0;
};

ElasticPool& tasks() {
  static auto* pool = new ElasticPool;  // lives until exit; detached threads use it
  return *pool;
}

ElasticPool& blocking() {
  static auto* pool = new ElasticPool;
  return *pool;
}

}  // namespace

void spawn(std::function<void()> task) { tasks().post(std::move(task)); }

void spawn_blocking(std::function<void()> work) { blocking().post(std::move(work)); }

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
