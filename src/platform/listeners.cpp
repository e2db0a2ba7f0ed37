/*
 * Tracks event listeners and the document each frame shows, both under one mutex. A document's
 * start sets its frame's row and drops the earlier listeners; later additions are checked against
 * that row. Lookups return copies, so callers can use them without the lock.
 */
#include "platform/listeners.hpp"

#include <algorithm>

namespace platform {

bool Listeners::add(Listener l) {
  std::lock_guard lock(m_);
  // Checked under the same lock as the insertion, so no new document can start in between.
  if (!shows_locked(l.label, l.frame, l.document)) return false;
  all_.push_back(std::move(l));
  return true;
}

void Listeners::remove(const std::string& label, std::uint64_t frame, const std::string& event,
                       std::uint64_t handler) {
  std::lock_guard lock(m_);
  // Adding does not look for duplicates, so this drops every equal entry, whichever document made
  // it.
  std::erase_if(all_, [&](const Listener& l) {
    return l.label == label && l.frame == frame && l.event == event && l.handler == handler;
  });
}

void Listeners::forget_window(const std::string& label) {
  std::lock_guard lock(m_);
  std::erase_if(all_, [&](const Listener& l) { return l.label == label; });
  std::erase_if(documents_, [&](const auto& shown) { return shown.first.first == label; });
}

void Listeners::document_starts(const std::string& label, std::uint64_t frame, std::uint64_t document) {
  std::lock_guard lock(m_);
  std::erase_if(all_, [&](const Listener& l) { return l.label == label && l.frame == frame; });
  documents_[{label, frame}] = document;
}

void Listeners::frame_gone(const std::string& label, std::uint64_t frame, std::uint64_t document) {
  std::lock_guard lock(m_);
  auto it = documents_.find({label, frame});
  // Ignores a late notice: if the frame has moved from document 5 to 6, a notice for 5 leaves the
  // row and listeners of 6 alone.
  if (it == documents_.end() || it->second != document) return;
  documents_.erase(it);
  std::erase_if(all_, [&](const Listener& l) { return l.label == label && l.frame == frame; });
}

bool Listeners::shows(const std::string& label, std::uint64_t frame, std::uint64_t document) const {
  std::lock_guard lock(m_);
  return shows_locked(label, frame, document);
}

// The caller must hold m_, which is not recursive; that is why add does not call shows.
bool Listeners::shows_locked(const std::string& label, std::uint64_t frame, std::uint64_t document) const {
  if (document == 0) return true;
  auto it = documents_.find({label, frame});
  return it != documents_.end() && it->second == document;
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
