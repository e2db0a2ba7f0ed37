#pragma once
// Which page frames listen to which events. Both backends keep one; a page's
// handler only ever hears an event after the gate admitted its listen call.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Listener {
  std::string label;
  std::uint64_t frame = 0;
  std::string event;
  std::uint64_t handler = 0;
};

class Listeners {
 public:
  void add(Listener l);
  void remove(const std::string& label, std::uint64_t frame, const std::string& event, std::uint64_t handler);
  // Forgets every listener of a window (when it is destroyed) or of one frame.
  void forget_window(const std::string& label);
  void forget_frame(const std::string& label, std::uint64_t frame);
  // Listeners of `event`, in all windows or in the one labelled `label`.
  std::vector<Listener> of(const std::string& event, const std::string* label = nullptr) const;

 private:
  mutable std::mutex m_;
  std::vector<Listener> all_;
};

}  // namespace platform
