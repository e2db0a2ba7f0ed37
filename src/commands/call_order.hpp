#pragma once
// The calls of each window take effect in the order its page made them,
// however long each one's arguments take to read: a call waits for every
// earlier call of its window to have taken effect (or been given up). Each
// line runs on one thread at a time; a call whose effect is heavy (it frees
// a large value) takes effect on the blocking pool only.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace bridge {

class CallOrder {
 public:
  struct Turn;

  // A place at the end of `label`'s line.
  std::shared_ptr<Turn> line_up(const std::string& label);
  // The call of `turn` is ready to take effect with `effect` (an empty one
  // gives its place up). Runs every effect of the line that is due by now,
  // on this thread, unless the line is running elsewhere; `heavy` says that
  // this effect is heavy and that this thread belongs to the blocking pool.
  void ready(const std::shared_ptr<Turn>& turn, std::function<void()> effect, bool heavy);

 private:
  struct Line {
    std::deque<std::shared_ptr<Turn>> turns;
    bool running = false;
  };
  // Shared with the threads that run the lines: one may still be finishing
  // a line when the order goes away (the last effect answered its call).
  struct Lines {
    std::mutex m;
    std::map<std::string, Line> by_label;
  };
  static void run(const std::shared_ptr<Lines>& lines, const std::string& label, bool on_pool);

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace bridge
