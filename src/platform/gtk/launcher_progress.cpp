#include "platform/gtk/launcher_progress.hpp"

#include <gio/gio.h>

namespace platform::gtk {

GVariant* launcher_properties(const Progress& progress) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  bool visible = progress.state != Progress::State::None;
  double fraction = 0.0;
  if (progress.percent && (progress.state == Progress::State::Normal || progress.state == Progress::State::Paused ||
                           progress.state == Progress::State::Error)) {
    fraction = static_cast<double>(std::min<std::uint64_t>(*progress.percent, 100)) / 100.0;
  }
  g_variant_builder_add(&b, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&b, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  g_variant_builder_add(&b, "{sv}", "urgent", g_variant_new_boolean(progress.state == Progress::State::Error));
  return g_variant_builder_end(&b);
}

void LauncherProgress::set(const Progress& progress) {
  {
    std::lock_guard lock(m_);
    state_ = progress;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/zephrin",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(s@a{sv})", app_uri_.c_str(), launcher_properties(progress)), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

Progress LauncherProgress::get() {
  std::lock_guard lock(m_);
  return state_;
}

}  // namespace platform::gtk
