#include "platform/gtk/launcher_progress.hpp"

#include <gio/gio.h>

#include <mutex>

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

// The launcher entry's state and the connection that announces it; shared
// with the connection's arrival, which may come after the owner is gone.
struct LauncherProgress::Entry {
  std::string app_uri;
  std::mutex m;
  Progress state;                  // guarded by m
  GDBusConnection* bus = nullptr;  // guarded by m; held from its arrival on
  bool unannounced = false;        // guarded by m: a state set before the bus came

  ~Entry() {
    if (bus) g_object_unref(bus);
  }

  // Queues the signal; the connection's worker thread writes it out. No
  // flush: a busy bus can keep a flush waiting without end.
  void announce_locked() {
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/zephrin",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(s@a{sv})", app_uri.c_str(), launcher_properties(state)), nullptr);
  }

  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Entry>> held(static_cast<std::shared_ptr<Entry>*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    Entry& entry = **held;
    std::lock_guard lock(entry.m);
    entry.bus = bus;
    if (entry.unannounced) entry.announce_locked();
    entry.unannounced = false;
  }
};

LauncherProgress::LauncherProgress(std::string identifier) : entry_(std::make_shared<Entry>()) {
  entry_->app_uri = "application://" + identifier + ".desktop";
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Entry::connected, new std::shared_ptr<Entry>(entry_));
}

LauncherProgress::~LauncherProgress() = default;

void LauncherProgress::set(const Progress& progress) {
  std::lock_guard lock(entry_->m);
  entry_->state = progress;
  if (entry_->bus) {
    entry_->announce_locked();
  } else {
    entry_->unannounced = true;
  }
}

Progress LauncherProgress::get() {
  std::lock_guard lock(entry_->m);
  return entry_->state;
}

}  // namespace platform::gtk
