// The GTK backend's system services against the real desktop interfaces of
// the test session: the Secret Service (gnome-keyring), the session bus, the
// XDG folders of this test binary (see e2e_main.cpp) and the mount table.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/files.hpp"
#include "platform/gtk/launcher_progress.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/system_services.hpp"

namespace {

using platform::Progress;
namespace gtk = platform::gtk;

// Each test drives one GTK service and checks its effect, where possible from outside: the
// autostart entry is read as a file, launcher progress is caught as a D-Bus signal. Keychain calls
// go through this helper because they are refused on the adopted main thread, and the notification
// is shown through it too. It blocks until the callable has finished, so lambdas may capture
// locals by reference.
template <class F>
auto off_main(F f) {
  // The async policy forces another thread; a deferred call would run inside get(), on the
  // caller's own.
  return std::async(std::launch::async, std::move(f)).get();
}

TEST(GtkKeychain, StoresReadsReplacesAndRemovesAnItem) {
  gtk::SecretKeychain keychain;
  // The process id keeps the items of one run apart from those of another running beside it.
  std::string service = "dev.zephrin.e2e." + std::to_string(::getpid());
  // A failed ASSERT returns from the lambda only, which must therefore return void.
  off_main([&] {
    auto missing = keychain.get(service, "session");
    // Two layers: the outer result says whether the keychain answered, the inner one whether the
    // item exists. A missing item is no error.
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(keychain.set(service, "session", "first"));
    ASSERT_TRUE(keychain.set(service, "session", "second"));
    // A second key under the same service shows that replacing or removing one leaves the other
    // alone.
    ASSERT_TRUE(keychain.set(service, "other", "kept apart"));
    auto read = keychain.get(service, "session");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value_or(""), "second");

    ASSERT_TRUE(keychain.remove(service, "session"));
    auto gone = keychain.get(service, "session");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(keychain.get(service, "other")->value_or(""), "kept apart");
    EXPECT_TRUE(keychain.remove(service, "other"));
    EXPECT_TRUE(keychain.remove(service, "never-there"));
  });
}

// Adopts the test's own thread as the main one, then calls the keychain directly: reading and
// writing must both fail at once, and not block.
TEST(GtkKeychain, RefusesTheMainThread) {
  // A locked keyring would wait for the user there.
  gtk::adopt_main_thread();
  gtk::SecretKeychain keychain;
  auto r = keychain.get("dev.zephrin.e2e", "session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The keychain is not used on the main thread.");
  EXPECT_FALSE(keychain.set("dev.zephrin.e2e", "session", "x"));
}

TEST(GtkAutostart, WritesAndRemovesTheEntry) {
  gtk::XdgAutostart autostart("dev.zephrin.e2e", "Zephrin", "/opt/zephrin app/zephrin-desktop");
  auto path = autostart.entry_path();
  // GLib keeps the config folder it first finds, so main sets XDG_CONFIG_HOME before any test
  // runs.
  EXPECT_EQ(path, std::filesystem::path(g_get_user_config_dir()) / "autostart/dev.zephrin.e2e.desktop");
  EXPECT_EQ(*autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is not a failure

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(*autostart.is_enabled(), true);
  auto text = core::read_file(path);
  ASSERT_TRUE(text);
  // The newlines in the pattern make it match the whole line; the space in the program's path is
  // why it must be quoted.
  EXPECT_NE(text->find("\nExec=\"/opt/zephrin app/zephrin-desktop\" --at-login\n"), std::string::npos) << *text;
  ASSERT_TRUE(autostart.enable());  // again: replaced whole, no temporary file left
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(*autostart.is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(GtkLauncherProgress, AnnouncesEachStateOnTheSessionBus) {
  GMainContext* context = g_main_context_new();
  // Signals are delivered to the context that is the thread's default at the time of subscribing,
  // so the push has to come first.
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus) << "no session bus";
  std::vector<std::string> seen;
  guint id = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &seen, nullptr);

  // A percentage becomes a fraction, printed with 17 digits: 40 gives 0.40000000000000002. No
  // percentage gives 0.0, Error alone sets urgent, and None alone hides the bar.
  struct Case {
    Progress progress;
    const char* expected;
  } cases[] = {
      {{Progress::State::Normal, 40},
       "('application://dev.zephrin.e2e.desktop', {'progress': <0.40000000000000002>, 'progress-visible': <true>, "
       "'urgent': <false>})"},
      {{Progress::State::Indeterminate, std::nullopt},
       "('application://dev.zephrin.e2e.desktop', {'progress': <0.0>, 'progress-visible': <true>, 'urgent': <false>})"},
      {{Progress::State::Error, 100},
       "('application://dev.zephrin.e2e.desktop', {'progress': <1.0>, 'progress-visible': <true>, 'urgent': <true>})"},
      {{Progress::State::None, std::nullopt},
       "('application://dev.zephrin.e2e.desktop', {'progress': <0.0>, 'progress-visible': <false>, 'urgent': <false>})"},
  };
  gtk::LauncherProgress progress("dev.zephrin.e2e");
  for (const auto& c : cases) {
    seen.clear();
    progress.set(c.progress);
    EXPECT_EQ(progress.get(), c.progress);
    // Waits up to about 2 s, 200 rounds of 10 ms. The inner loop handles what is pending without
    // blocking.
    for (int i = 0; i < 200 && seen.empty(); ++i) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_usleep(10000);
    }
    // One call to set() must send exactly one signal; `seen` was emptied before it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected);
  }
  // The callback writes into the local `seen`, so the subscription ends first; the context is
  // popped before its last reference goes.
  g_dbus_connection_signal_unsubscribe(bus, id);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Needs a session in which nothing provides notifications; the error must then name the missing
// bus service.
TEST(GtkNotifications, WithoutANotificationServiceTheFailureIsText) {
  gtk::DesktopNotifications notifications("Zephrin e2e");
  auto r = off_main([&] { return notifications.show("Title", "Body"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("org.freedesktop.Notifications"), std::string::npos) << r.error();
}

TEST(GtkDisks, ListsTheRootFileSystemWithItsSizes) {
  gtk::MountedDisks disks;
  auto list = disks.list();
  auto root = std::find_if(list.begin(), list.end(), [](const platform::Disk& d) { return d.mount_point == "/"; });
  ASSERT_NE(root, list.end());
  EXPECT_FALSE(root->name.empty());
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->available, root->total);
  // File systems without a size of their own, such as /proc, must not be listed.
  for (const auto& d : list) EXPECT_GT(d.total, 0u) << d.mount_point;
}

}  // namespace
