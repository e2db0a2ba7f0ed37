// The window commands as pages reach them: through the assembled
// application's bridge, behind the command gate.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "context/app_context.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;

struct WindowPlugin : ::testing::Test {
  WindowPlugin() : context(context::build_context({})) {
    application = zephrin_desktop::assemble(app, context, "http://127.0.0.1:9");
    for (const char* label : {"main", "app-settings", "kiv-launcher"}) {
      platform::WindowSpec window_spec;
      window_spec.label = label;
      window_spec.title = "Zephrin";
      EXPECT_TRUE(app.create_window(window_spec).ok());
    }
  }

  core::Result<Json> call(const std::string& label, const std::string& url, const std::string& key,
                          Json args = Json::object()) {
    return app.call(label, url, key, std::move(args), 1).get();
  }

  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path()};
  context::AppContext context;
  std::unique_ptr<zephrin_desktop::Application> application;
};

TEST_F(WindowPlugin, OnlyTheSettingsWindowSetsItsTitle) {
  auto refused = call("main", "zephrin://localhost/", "plugin:window|set_title", Json{{"value", "Hacked"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(app.window("main")->title, "Zephrin");

  EXPECT_FALSE(call("kiv-launcher", "kiv-launcher://localhost/", "plugin:window|set_title", Json{{"value", "x"}}).ok());

  auto set = call("app-settings", "zephrin://localhost/app-settings/", "plugin:window|set_title",
                  Json{{"value", "Settings"}});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(app.window("app-settings")->title, "Settings");
}

TEST_F(WindowPlugin, LauncherQueriesAndUnansweredCommands) {
  auto title = call("kiv-launcher", "kiv-launcher://localhost/", "plugin:window|title");
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(*title, Json("Zephrin"));
  // Admitted, but this build has no such window command.
  auto monitor = call("kiv-launcher", "kiv-launcher://localhost/", "plugin:window|current_monitor");
  ASSERT_FALSE(monitor.ok());
  EXPECT_EQ(monitor.error(), "Command current_monitor not found");
  // Answered by this build, but granted to no window.
  auto close = call("kiv-launcher", "kiv-launcher://localhost/", "plugin:window|close");
  ASSERT_FALSE(close.ok());
  EXPECT_EQ(close.error(), "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(app.has_window("kiv-launcher"));
}

}  // namespace
