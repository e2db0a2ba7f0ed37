#pragma once
// The GTK main thread: work posted to it from any thread, and calls that wait
// for its answer without ever waiting on themselves.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace platform::gtk {

// Marks the calling thread as the main thread (once, at start-up).
void adopt_main_thread();
bool on_main_thread();

// Queues `work` for the main loop; returns at once, whatever the thread.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and returns its result: inline when called
// on the main thread, otherwise queued and waited for.
template <class F>
auto on_main(F work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return work();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace platform::gtk
