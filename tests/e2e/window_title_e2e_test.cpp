// The window family's one grant outside the launcher: the settings window may
// set its title, the main window may not.
#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"

namespace e2e {
namespace {

TEST(WindowTitleE2e, SettingsWindowMaySetItsTitleMainMayNot) {
  ReportService service;
  // A Hub of its own: the fixture pages plus a settings page that reports to
  // this test's service (its address carries no query to name it).
  test_support::TempDir hub;
  for (const char* name : {"report.js", "window-title.html"})
    fs::copy_file(source_dir() / "tests/fixtures/e2e-hub" / name, hub.path() / name);
  fs::create_directories(hub.path() / "app-settings");
  std::ofstream(hub.path() / "app-settings/index.html")
      << "<!doctype html><meta charset=\"utf-8\"><script>\n"
         "__ZEPHRIN__.invoke('plugin:window|set_title', { value: 'Settings (e2e)' }).then(\n"
         "  function (v) { return { ok: true, value: v }; },\n"
         "  function (e) { return { ok: false, error: String(e) }; }).then(function (o) {\n"
         "  fetch('" + service.base() + "/report', { method: 'POST',\n"
         "        body: JSON.stringify({ name: 'settings-set-title', value: o }) });\n"
         "});\n</script>\n";

  AppOptions options;
  options.hub = hub.path();
  options.start_path = "window-title.html?report=" + service.base();
  RunningApp app(service, options);

  auto from_main = service.wait("main-set-title");
  ASSERT_TRUE(from_main) << app.log();
  EXPECT_EQ((*from_main)["ok"], false);
  EXPECT_EQ((*from_main)["error"], "Command plugin:window|set_title not allowed by ACL");

  auto from_settings = service.wait("settings-set-title");
  ASSERT_TRUE(from_settings) << app.log();
  EXPECT_EQ((*from_settings)["ok"], true) << from_settings->dump();
  EXPECT_EQ((*from_settings)["value"], nullptr);
}

}  // namespace
}  // namespace e2e
