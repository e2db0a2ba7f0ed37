#pragma once
// The system services the application uses, each behind a small interface.
// Every method may be called from any thread; none may be called while
// holding a lock that the main thread needs (dialogs wait for the user).
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

// The default browser, the file manager and the system's default handlers.
class Opener {
 public:
  virtual ~Opener() = default;
  // Shows an http(s) URL in the default browser.
  virtual core::Status open_url(const std::string& url) = 0;
  // Opens a file or folder with its default handler.
  virtual core::Status open_path(const fs::path& path) = 0;
  // Shows a file selected in its folder in the file manager.
  virtual core::Status reveal(const fs::path& path) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A question with two buttons; true when the user chose `ok`.
  virtual bool confirm(const std::string& title, const std::string& message, const std::string& ok,
                       const std::string& cancel) = 0;
  virtual void message(const std::string& title, const std::string& message) = 0;
  // Lets the user pick an existing folder (or create one when `create` is set);
  // nullopt when cancelled.
  virtual std::optional<fs::path> pick_folder(const std::string& title, bool create) = 0;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual core::Status show(const std::string& title, const std::string& body) = 0;
};

// Start at login: an autostart entry that passes "--at-login".
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual core::Status enable() = 0;
  virtual core::Status disable() = 0;
  virtual core::Result<bool> is_enabled() = 0;
};

// Generic password items of the user's keyring.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // nullopt value: no such item. An error: no keyring answered.
  virtual core::Result<std::optional<std::string>> get(const std::string& service,
                                                      const std::string& account) = 0;
  virtual core::Status set(const std::string& service, const std::string& account,
                           const std::string& secret) = 0;
  virtual core::Status remove(const std::string& service, const std::string& account) = 0;
};

class DiskList {
 public:
  virtual ~DiskList() = default;
  virtual std::vector<Disk> list() = 0;
};

}  // namespace platform
