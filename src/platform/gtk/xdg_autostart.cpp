/*
 * Turns autostart on or off by writing or deleting one desktop file, whose presence is the only
 * state kept.
 */
#include <glib.h>

#include <system_error>

#include "core/files.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/gtk/system_services.hpp"

namespace platform::gtk {

fs::path XdgAutostart::entry_path() const {
  return fs::path(g_get_user_config_dir()) / "autostart" / (identifier_ + ".desktop");
}

core::Status XdgAutostart::enable() {
  fs::path path = entry_path();
  if (auto made = core::create_dirs(path.parent_path()); !made) return made;
  return core::write_atomic(path, autostart_entry(name_, executable_.string()));
}

core::Status XdgAutostart::disable() {
  std::error_code ec;
  // A missing file sets no error here, so disabling twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return core::fail(ec.message());
  return {};
}

core::Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  // A missing file gives false with ec clear; ec is set when the check itself fails.
  bool there = fs::exists(entry_path(), ec);
  if (ec) return core::fail(ec.message());
  return there;
}

}  // namespace platform::gtk
