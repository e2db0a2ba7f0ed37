#pragma once
// The application's progress indicator on its launcher entry: the
// com.canonical.Unity.LauncherEntry "Update" signal on the session bus.
#include <glib.h>

#include <mutex>
#include <string>

#include "platform/types.hpp"

namespace platform::gtk {

// The signal's properties for a progress state: progress (0..1),
// progress-visible and urgent. A floating a{sv}.
GVariant* launcher_properties(const Progress& progress);

class LauncherProgress {
 public:
  explicit LauncherProgress(std::string identifier) : app_uri_("application://" + identifier + ".desktop") {}
  // Keeps the state and announces it; without a session bus only the state
  // is kept (the indicator is a courtesy, never a failure).
  void set(const Progress& progress);
  Progress get();

 private:
  std::string app_uri_;
  std::mutex m_;
  Progress state_;
};

}  // namespace platform::gtk
