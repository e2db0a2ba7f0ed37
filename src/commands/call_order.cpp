#include "commands/call_order.hpp"

#include "core/runtime.hpp"

namespace bridge {

struct CallOrder::Turn {
  std::string label;
  bool ready = false;
  bool heavy = false;
  std::function<void()> effect;
};

std::shared_ptr<CallOrder::Turn> CallOrder::line_up(const std::string& label) {
  auto turn = std::make_shared<Turn>();
  turn->label = label;
  std::lock_guard lock(lines_->m);
  lines_->by_label[label].turns.push_back(turn);
  return turn;
}

void CallOrder::ready(const std::shared_ptr<Turn>& turn, std::function<void()> effect, bool heavy) {
  std::shared_ptr<Lines> lines = lines_;
  {
    std::lock_guard lock(lines->m);
    turn->effect = std::move(effect);
    turn->heavy = heavy;
    turn->ready = true;
    Line& line = lines->by_label[turn->label];
    if (line.running) return;  // its runner takes this turn too
    line.running = true;
  }
  run(lines, turn->label, heavy);
}

void CallOrder::run(const std::shared_ptr<Lines>& lines, const std::string& label, bool on_pool) {
  for (;;) {
    std::function<void()> effect;
    {
      std::lock_guard lock(lines->m);
      auto it = lines->by_label.find(label);
      Line& line = it->second;
      if (line.turns.empty() || !line.turns.front()->ready) {
        line.running = false;
        if (line.turns.empty()) lines->by_label.erase(it);
        return;
      }
      if (line.turns.front()->heavy && !on_pool) {
        // The line goes on on the blocking pool (still marked running);
        // without a thread there, here after all.
        if (core::spawn_blocking([lines, label] { run(lines, label, true); })) return;
        on_pool = true;
      }
      effect = std::move(line.turns.front()->effect);
      line.turns.pop_front();
    }
    if (!effect) continue;
    try {
      effect();
    } catch (...) {
      // An effect answers its own call; nothing may stop the line.
    }
  }
}

}  // namespace bridge
