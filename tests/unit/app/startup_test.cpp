/*
 * Tests how the desktop application starts: the addresses derived from raw text, the login flag,
 * and the main window that setup leaves behind. The plain functions run through tables of inputs
 * and expected results. The fixture tests build an in-memory application on a temporary folder,
 * run setup, and read the window labelled "main" back from it. Whatever a case needs in that
 * folder is written before setup runs, and window commands and closing are tried on the state
 * setup left.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/settings/settings.hpp"
#include "core/files.hpp"
#include "platform/memory/memory_app.hpp"
#include "protocol/navigation.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zephrin_desktop;

TEST(Startup, RemoteOrigin) {
  const std::string built_in = "https://hub.example";
  struct Case {
    const char* value;  // null: unset
    const char* origin;
  };
  // Unset, blank and non-UTF-8 values fall back to the built-in origin. Any other value comes back
  // byte for byte, since dropping trailing slashes is a separate step.
  const Case cases[] = {
      {nullptr, "https://hub.example"},
      {"", "https://hub.example"},
      {"   ", "https://hub.example"},
      {"\t\n", "https://hub.example"},
      {"\xff\xfe", "https://hub.example"},
      {" http://127.0.0.1:9/ ", " http://127.0.0.1:9/ "},  // used as read, not trimmed
      {"http://127.0.0.1:9///", "http://127.0.0.1:9///"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_origin(c.value, built_in), c.origin) << (c.value ? c.value : "unset");
  EXPECT_EQ(without_trailing_slashes("http://127.0.0.1:9///"), "http://127.0.0.1:9");
  EXPECT_EQ(without_trailing_slashes("https://hub.example"), "https://hub.example");
  EXPECT_EQ(without_trailing_slashes("///"), "");
}

TEST(Startup, StartUrl) {
  struct Case {
    const char* value;
    const char* url;
  };
  // Leading slashes are dropped before the path goes under the local origin, so "///games" cannot
  // turn "games" into a host. Dot segments are resolved, so "a/../b" ends as "/b", while query and
  // fragment are kept.
  const Case cases[] = {
      {nullptr, "zephrin://localhost/"},
      {"", "zephrin://localhost/"},
      {"///games", "zephrin://localhost/games"},
      {"games/abc?x=1#top", "zephrin://localhost/games/abc?x=1#top"},
      {"/app-settings/#storage", "zephrin://localhost/app-settings/#storage"},
      {"a/../b", "zephrin://localhost/b"},
      {"\xff", "zephrin://localhost/"},
  };
  for (const auto& c : cases) {
    auto url = start_url(c.value);
    ASSERT_TRUE(url.ok()) << (c.value ? c.value : "unset");
    EXPECT_EQ(*url, c.url);
  }
}

// The flag must equal a whole argument, case included. It also counts in first place, where a
// program name usually stands.
TEST(Startup, AtLoginMatchesExactly) {
  EXPECT_TRUE(started_at_login({"zephrin-desktop", "--at-login"}));
  EXPECT_TRUE(started_at_login({"--at-login"}));
  EXPECT_FALSE(started_at_login({"zephrin-desktop", "--AT-LOGIN"}));
  EXPECT_FALSE(started_at_login({"zephrin-desktop", "--at-login=1"}));
  EXPECT_FALSE(started_at_login({"zephrin-desktop"}));
}

struct SetupTest : ::testing::Test {
  test_support::TempDir dir;
  void write_startup(const std::string& text) {
    // The folder has to be made here because the minimized test removes it before each case.
    ASSERT_TRUE(core::create_dirs(dir.path() / "data").ok());
    ASSERT_TRUE(core::write_atomic(dir.path() / "data" / "startup.json", text).ok());
  }
};

TEST_F(SetupTest, OpensTheMainWindow) {
  ::unsetenv("ZEPHRIN_START_PATH");
  platform::memory::MemoryApp app(dir.path());
  ASSERT_TRUE(setup(app).ok());
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->window_spec.url, "zephrin://localhost/");
  EXPECT_EQ(main->title, "Zephrin");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->window_spec.min_size, (std::pair{960, 600}));
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(app.pointer_lock_allowed(), std::vector<std::string>{"main"});

  // Its policies: local pages load, outside pages go to the browser; the
  // effect-free form decides the same and opens nothing.
  ASSERT_TRUE(main->window_spec.allows_navigation);
  // The local origin has two spellings, the custom scheme and plain http on zephrin.localhost; the
  // https form of that host counts as outside.
  for (const char* url : {"zephrin://localhost/games/x", "http://zephrin.localhost/x", "about:blank"}) {
    EXPECT_TRUE(main->window_spec.allows_navigation(url)) << url;
  }
  for (const char* url : {"mailto:a@example.com", "https://example.com/", "https://zephrin.localhost/", "not a url"}) {
    EXPECT_FALSE(main->window_spec.allows_navigation(url)) << url;
  }
  EXPECT_TRUE(app.opener_.urls.empty());
  EXPECT_TRUE(app.navigate("main", "zephrin://localhost/games/x"));
  EXPECT_TRUE(app.navigate("main", "http://zephrin.localhost/x"));
  EXPECT_TRUE(app.navigate("main", "about:blank"));
  EXPECT_FALSE(app.navigate("main", "mailto:a@example.com"));
  EXPECT_FALSE(app.navigate("main", "https://example.com/"));
  // Both outside addresses were refused, but only the https one reaches the opener; the mailto
  // link is dropped.
  EXPECT_EQ(app.opener_.urls, std::vector<std::string>{"https://example.com/"});
}

TEST_F(SetupTest, MinimizedOnlyAtLoginWithTheSetting) {
  ::unsetenv("ZEPHRIN_START_PATH");
  struct Case {
    std::vector<std::string> args;
    const char* startup;  // null: no file
    bool minimized;
  };
  // Minimizing needs the exact flag and a file whose "minimized" is the boolean true; "enabled"
  // may be absent. A repeated key counts as unreadable even when both values agree, and a bad file
  // still lets setup succeed.
  const Case cases[] = {
      {{"zephrin-desktop", "--at-login"}, R"({"enabled":true,"minimized":true})", true},
      {{"zephrin-desktop", "--at-login"}, R"({"minimized":true})", true},
      {{"zephrin-desktop"}, R"({"minimized":true})", false},
      {{"zephrin-desktop", "--AT-LOGIN"}, R"({"minimized":true})", false},
      {{"zephrin-desktop", "--at-login"}, R"({"minimized":false})", false},
      {{"zephrin-desktop", "--at-login"}, nullptr, false},
      {{"zephrin-desktop", "--at-login"}, "not json", false},
      {{"zephrin-desktop", "--at-login"}, R"({"minimized":true,"minimized":true})", false},
      {{"zephrin-desktop", "--at-login"}, R"({"minimized":"yes"})", false},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so without this the row with no file would read the one left by
    // the row before.
    std::filesystem::remove_all(dir.path() / "data");
    if (c.startup) write_startup(c.startup);
    platform::memory::MemoryApp app(dir.path(), {}, c.args);
    ASSERT_TRUE(setup(app).ok());
    EXPECT_EQ(app.window("main")->minimized, c.minimized) << (c.startup ? c.startup : "none");
  }
}

TEST_F(SetupTest, FullscreenActsOnTheMainWindow) {
  platform::memory::MemoryApp app(dir.path());
  core::Json on = {{"on", true}};
  dispatch::Args args(on, "window_fullscreen");
  // Before setup there is no main window, so the command reports an error; the same arguments
  // succeed once setup has run.
  EXPECT_EQ(window_fullscreen(app, args).error(), "No main window.");
  ASSERT_TRUE(setup(app).ok());
  ASSERT_TRUE(window_fullscreen(app, args).ok());
  EXPECT_TRUE(app.window("main")->fullscreen);
  core::Json off = {{"on", false}};
  ASSERT_TRUE(window_fullscreen(app, dispatch::Args(off, "window_fullscreen")).ok());
  // Sending off twice shows that the command sets the state: a toggle would end in fullscreen
  // again.
  ASSERT_TRUE(window_fullscreen(app, dispatch::Args(off, "window_fullscreen")).ok());
  EXPECT_FALSE(app.window("main")->fullscreen);
}

TEST_F(SetupTest, ClosingTheMainWindowClosesSettings) {
  platform::memory::MemoryApp app(dir.path());
  ASSERT_TRUE(setup(app).ok());
  platform::WindowSpec settings_window;
  settings_window.label = "app-settings";
  ASSERT_TRUE(app.create_window(settings_window).ok());
  // Only the main window is closed here, so the settings window can only vanish as a consequence.
  app.user_close("main");
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_FALSE(app.has_window("app-settings"));
}

}  // namespace
