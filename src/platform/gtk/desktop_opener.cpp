/*
 * Hands addresses and paths to the desktop: open_url and open_path launch the default application
 * through GIO, while reveal asks the file manager over the session bus to show the item. Failures
 * of all three become a status through take_error.
 */
#include <gio/gio.h>

#include "platform/gtk/system_services.hpp"

namespace platform::gtk {

namespace {
// Takes ownership of `error` and frees it once its text is copied; `fallback` serves when no error
// was set.
core::Status take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return core::fail(text);
}
}  // namespace

core::Status DesktopOpener::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return take_error(error, "cannot open");
  return {};
}

core::Status DesktopOpener::open_path(const fs::path& path) {
  GError* error = nullptr;
  // g_filename_to_uri refuses relative paths, hence fs::absolute.
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &error);
  if (!uri) return take_error(error, "not a file path");
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) return take_error(error, "cannot open");
  return {};
}

core::Status DesktopOpener::reveal(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &error);
  if (!uri) return take_error(error, "not a file path");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_free(uri);
    return take_error(error, "no session bus");
  }
  const gchar* uris[] = {uri, nullptr};
  // Blocks the calling thread for up to 5000 ms. The call consumes the floating argument variant,
  // so only `uri`, `bus` and the result need releasing.
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!result) return take_error(error, "no file manager");
  g_variant_unref(result);
  return {};
}

}  // namespace platform::gtk
