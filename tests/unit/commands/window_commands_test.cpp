/*
 * Runs window commands against an in-memory application holding two windows, and compares both the
 * answers and the resulting window state. Each call names the window it comes from and carries
 * JSON arguments; the fixture's helper blocks until the reply arrives or a time limit passes. The
 * application is rebuilt for every test, so changes to titles, sizes or open windows do not carry
 * over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/window_commands.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/temp_dir.hpp"

namespace {

class WindowCommands : public ::testing::Test {
 protected:
  // The tests depend on these starting values: titles such as "T app-settings", width 900 and
  // exactly two windows. A failed assertion here keeps the test body from running.
  void SetUp() override {
    for (const char* label : {"app-settings", "kiv-launcher"}) {
      platform::WindowSpec window_spec;
      window_spec.label = label;
      window_spec.url = "zephrin://localhost/";
      window_spec.title = std::string("T ") + label;
      window_spec.width = 900;
      window_spec.height = 700;
      ASSERT_TRUE(app.create_window(window_spec).ok());
    }
  }

  // Runs a command from the window `from`; the answer or the error text.
  core::Result<core::Json> call(const std::string& command, core::Json args = core::Json::object(),
                                const std::string& from = "app-settings") {
    // Shared with the reply, so a reply that arrives after the time limit below still finds a live
    // promise.
    auto promise = std::make_shared<std::promise<core::Result<core::Json>>>();
    auto future = promise->get_future();
    platform::Call c;
    c.label = from;
    c.url = "zephrin://localhost/app-settings/";
    c.key = "plugin:window|" + command;
    c.args = std::move(args);
    c.reply = [promise](core::Result<core::Json> r) { promise->set_value(std::move(r)); };
    if (!window_commands::run(app, c, command)) return core::fail("(not run)");
    // Bounds the wait, so a command that never replies gives an error text and not a hung test.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return core::fail("(no reply)");
    return future.get();
  }

  // Declared before `app`, which is built from its path and is destroyed first.
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path()};
};

TEST_F(WindowCommands, TitleActsOnTheCallingWindowOrTheNamedOne) {
  // With no `label` argument the command acts on the caller, here the default `app-settings`; the
  // other window's title must stay as it was. A `label` argument takes precedence over the caller,
  // as the later calls show.
  auto r = call("set_title", {{"value", "Settings"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, core::Json(nullptr));
  EXPECT_EQ(app.window("app-settings")->title, "Settings");
  EXPECT_EQ(app.window("kiv-launcher")->title, "T kiv-launcher");
  EXPECT_EQ(*call("title"), core::Json("Settings"));
  EXPECT_EQ(*call("title", {{"label", "kiv-launcher"}}), core::Json("T kiv-launcher"));
  ASSERT_TRUE(call("set_title", {{"value", "L"}, {"label", "kiv-launcher"}}).ok());
  EXPECT_EQ(app.window("kiv-launcher")->title, "L");
}

TEST_F(WindowCommands, StateChanges) {
  ASSERT_TRUE(call("set_fullscreen", {{"value", true}}).ok());
  EXPECT_TRUE(app.window("app-settings")->fullscreen);
  EXPECT_EQ(*call("is_fullscreen"), core::Json(true));
  ASSERT_TRUE(call("set_fullscreen", {{"value", false}}).ok());
  EXPECT_EQ(*call("is_fullscreen"), core::Json(false));

  ASSERT_TRUE(call("minimize").ok());
  EXPECT_EQ(*call("is_minimized"), core::Json(true));
  ASSERT_TRUE(call("unminimize").ok());
  EXPECT_EQ(*call("is_minimized"), core::Json(false));

  ASSERT_TRUE(call("set_size", {{"value", {{"width", 1000}, {"height", 640}}}}).ok());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*call("inner_size"), (core::Json{{"width", 1000}, {"height", 640}}));
  EXPECT_EQ(*call("outer_size"), (core::Json{{"width", 1000}, {"height", 640}}));

  ASSERT_TRUE(call("set_focus", core::Json::object(), "kiv-launcher").ok());
  EXPECT_EQ(*call("is_focused", core::Json::object(), "kiv-launcher"), core::Json(true));

  auto all = call("get_all_windows");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);

  // Comes last because it removes a window that the focus checks and the count of 2 above still
  // need.
  ASSERT_TRUE(call("close", core::Json::object(), "kiv-launcher").ok());
  EXPECT_FALSE(app.has_window("kiv-launcher"));
}

TEST_F(WindowCommands, BadArgumentsChangeNothing) {
  struct Case {
    const char* command;
    core::Json args;
    const char* error;
  };
  // The third row pairs a valid `value` with a bad `label`, so the title must not be set before
  // both are checked. For `set_size`, width is looked up first: 5 is reported as lacking width,
  // while a map with only width 10 is reported as lacking height.
  const Case cases[] = {
      {"set_title", core::Json::object(), "invalid args `value` for command `set_title`: command set_title missing required key value"},
      {"set_title", {{"value", 3}}, "invalid args `value` for command `set_title`: invalid type: integer `3`, expected a string"},
      {"set_title", {{"value", "x"}, {"label", 1}}, "invalid args `label` for command `set_title`: invalid type: integer `1`, expected a string"},
      {"set_fullscreen", {{"value", "yes"}}, "invalid args `value` for command `set_fullscreen`: invalid type: string \"yes\", expected a boolean"},
      {"set_size", {{"value", {{"width", 0}, {"height", 10}}}}, "invalid args `value` for command `set_size`: width must be a positive whole number"},
      {"set_size", {{"value", {{"width", 10}}}}, "invalid args `value` for command `set_size`: expected a map with the key height"},
      {"set_size", {{"value", 5}}, "invalid args `value` for command `set_size`: expected a map with the key width"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    // Fatal, so that `error()` is read only from a failed result.
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  // One check after all the rows is enough, since any change would persist: neither the title "x"
  // nor the width 10 from the rejected calls may show up here.
  auto w = app.window("app-settings");
  EXPECT_EQ(w->title, "T app-settings");
  EXPECT_FALSE(w->fullscreen);
  EXPECT_EQ(w->width, 900);
}

TEST_F(WindowCommands, UnknownWindowAndUnknownCommand) {
  EXPECT_FALSE(call("title", {{"label", "nowhere"}}).ok());
  // `start_dragging` is refused just like a made-up name: `run` returns false and the helper
  // supplies this text itself.
  EXPECT_EQ(call("start_dragging").error(), "(not run)");
  EXPECT_EQ(call("no_such").error(), "(not run)");
  auto names = window_commands::names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "set_title"), names.end());
}

}  // namespace
