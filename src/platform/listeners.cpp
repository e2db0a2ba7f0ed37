#include "platform/listeners.hpp"

#include <algorithm>

namespace platform {

void Listeners::add(Listener l) {
  std::lock_guard lock(m_);
  all_.push_back(std::move(l));
}

void Listeners::remove(const std::string& label, std::uint64_t frame, const std::string& event,
                       std::uint64_t handler) {
  std::lock_guard lock(m_);
  std::erase_if(all_, [&](const Listener& l) {
    return l.label == label && l.frame == frame && l.event == event && l.handler == handler;
  });
}

void Listeners::forget_window(const std::string& label) {
  std::lock_guard lock(m_);
  std::erase_if(all_, [&](const Listener& l) { return l.label == label; });
}

void Listeners::forget_frame(const std::string& label, std::uint64_t frame) {
  std::lock_guard lock(m_);
  std::erase_if(all_, [&](const Listener& l) { return l.label == label && l.frame == frame; });
}

std::vector<Listener> Listeners::of(const std::string& event, const std::string* label) const {
  std::lock_guard lock(m_);
  std::vector<Listener> out;
  for (const auto& l : all_) {
    if (l.event == event && (!label || l.label == *label)) out.push_back(l);
  }
  return out;
}

}  // namespace platform
