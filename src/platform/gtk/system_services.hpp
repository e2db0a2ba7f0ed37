#pragma once
// The system services of the GTK shell, one small class each.
#include <mutex>
#include <string>

#include "platform/services.hpp"

namespace platform::gtk {

// URLs and files through GIO's default handlers; reveal through the file
// manager's D-Bus interface (org.freedesktop.FileManager1).
class DesktopOpener : public Opener {
 public:
  core::Status open_url(const std::string& url) override;
  core::Status open_path(const fs::path& path) override;
  core::Status reveal(const fs::path& path) override;
};

// GTK dialogs, shown on the main thread while the calling task waits.
class GtkDialogs : public Dialogs {
 public:
  bool confirm(const std::string& title, const std::string& message, const std::string& ok,
               const std::string& cancel) override;
  void message(const std::string& title, const std::string& message) override;
  std::optional<fs::path> pick_folder(const std::string& title, bool create) override;
};

// Desktop notifications through libnotify.
class DesktopNotifications : public Notifications {
 public:
  explicit DesktopNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  core::Status show(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
  std::mutex m_;
};

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string identifier, std::string name, fs::path executable)
      : identifier_(std::move(identifier)), name_(std::move(name)), executable_(std::move(executable)) {}
  core::Status enable() override;
  core::Status disable() override;
  core::Result<bool> is_enabled() override;
  fs::path entry_path() const;

 private:
  std::string identifier_, name_;
  fs::path executable_;
};

// Generic password items of the Secret Service (libsecret). Never used on the
// main thread: a locked keyring would wait there for the user.
class SecretKeychain : public Keychain {
 public:
  core::Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  core::Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  core::Status remove(const std::string& service, const std::string& account) override;
};

// Mounted file systems from /proc/self/mountinfo, sizes from statvfs.
class MountedDisks : public DiskList {
 public:
  std::vector<Disk> list() override;
};

}  // namespace platform::gtk
