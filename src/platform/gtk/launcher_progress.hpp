#pragma once
// The application's progress indicator on its launcher entry: the
// com.canonical.Unity.LauncherEntry "Update" signal on the session bus.
#include <glib.h>

#include <memory>
#include <string>

#include "platform/types.hpp"

namespace platform::gtk {

// The signal's properties for a progress state: progress (0..1),
// progress-visible and urgent. A floating a{sv}.
GVariant* launcher_properties(const Progress& progress);

class LauncherProgress {
 public:
  // Connects to the session bus without waiting: the connection arrives
  // through the main context of the constructing thread (the main loop's).
  explicit LauncherProgress(std::string identifier);
  ~LauncherProgress();
  LauncherProgress(const LauncherProgress&) = delete;
  LauncherProgress& operator=(const LauncherProgress&) = delete;

  // Keeps the state and announces it, from any thread, never waiting for the
  // bus: the signal is queued on the connection, whose own thread sends it.
  // Until the connection is there, only the latest state is kept, and it is
  // announced once the connection comes. Without a session bus only the
  // state is kept (the indicator is a courtesy, never a failure).
  void set(const Progress& progress);
  Progress get();

 private:
  struct Entry;
  std::shared_ptr<Entry> entry_;
};

}  // namespace platform::gtk
