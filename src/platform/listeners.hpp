#pragma once
// Which page documents listen to which events. Both backends keep one; a
// page's handler only ever hears an event after the gate admitted its listen
// call, and only while the document that made the call is shown.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Listener {
  std::string label;
  std::uint64_t frame = 0;
  std::uint64_t document = 0;  // the document that listens (0: not known)
  std::string event;
  std::uint64_t handler = 0;
};

class Listeners {
 public:
  // Records the listener; false (and nothing recorded) when its frame shows
  // another document by now.
  bool add(Listener l);
  void remove(const std::string& label, std::uint64_t frame, const std::string& event, std::uint64_t handler);
  // Forgets every listener and document of a window (when it is destroyed or
  // its web process ended).
  void forget_window(const std::string& label);
  // A new document starts in a frame: the listeners of the one before are
  // forgotten.
  void document_starts(const std::string& label, std::uint64_t frame, std::uint64_t document);
  // The frame, which showed `document` last, is gone: its listeners and its
  // row go too.
  void frame_gone(const std::string& label, std::uint64_t frame, std::uint64_t document);
  // Whether the frame still shows `document`; true for document 0 (a backend
  // that does not tell), false for a frame that is gone or was never
  // announced.
  bool shows(const std::string& label, std::uint64_t frame, std::uint64_t document) const;
  // Listeners of `event`, in all windows or in the one labelled `label`.
  std::vector<Listener> of(const std::string& event, const std::string* label = nullptr) const;

 private:
  bool shows_locked(const std::string& label, std::uint64_t frame, std::uint64_t document) const;

  mutable std::mutex m_;
  std::vector<Listener> all_;
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> documents_;  // (label, frame) -> shown
};

}  // namespace platform
