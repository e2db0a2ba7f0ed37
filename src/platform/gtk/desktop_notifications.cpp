/*
 * Shows desktop notifications through libnotify, initialising it on first use, under a lock that
 * keeps concurrent calls from doing so twice.
 */
#include <libnotify/notify.h>

#include "platform/gtk/system_services.hpp"

namespace platform::gtk {

core::Status DesktopNotifications::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(m_);
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return core::fail("notifications are not available");
  NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(note, &error);
  // Drops only this program's reference; the desktop's notification service goes on showing the
  // message.
  g_object_unref(note);
  if (!ok) {
    std::string text = error ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return core::fail(text);
  }
  return {};
}

}  // namespace platform::gtk
