// The settings window as a user meets it: opened from the main page on a
// section, told of later sections, and closed together with the main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_harness.hpp"

namespace e2e {
namespace {

bool has(const std::vector<std::string>& titles, const std::string& title) {
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

TEST(SettingsE2e, OpensOnASectionAndClosesWithTheMainWindow) {
  ReportService service;
  AppOptions options;
  options.start_path = "settings-open.html?report=" + service.base();
  RunningApp app(service, options);

  auto opened = service.wait("open");
  ASSERT_TRUE(opened) << app.log();
  EXPECT_EQ(core::compact(*opened), R"({"ok":true,"value":null})");

  auto page = service.wait("settings-page");
  ASSERT_TRUE(page) << app.log();
  EXPECT_EQ((*page)["hash"], "#storage");
  EXPECT_EQ((*page)["path"], "/app-settings/");
  ASSERT_EQ((*page)["storage"]["ok"], true) << page->dump();
  EXPECT_EQ(core::compact((*page)["storage"]["value"]["drive"]), "null");
  EXPECT_TRUE((*page)["storage"]["value"]["folder"].get<std::string>().ends_with("/games"));
  EXPECT_EQ(core::compact((*page)["startup"]), R"({"ok":true,"value":{"enabled":false,"minimized":false}})");
  EXPECT_EQ(core::compact((*page)["sign_in"]), R"({"ok":false,"error":"Command sign_in not allowed by ACL"})");

  auto section = service.wait("section-event");
  ASSERT_TRUE(section) << app.log();
  EXPECT_EQ(*section, "about");

  std::vector<std::string> titles;
  for (int i = 0; i < 50 && !(has(titles, "Zephrin settings") && has(titles, "Zephrin")); ++i) {
    std::this_thread::sleep_for(100ms);
    titles = app.window_titles();
  }
  ASSERT_TRUE(has(titles, "Zephrin settings") && has(titles, "Zephrin"));

  // Closing the main window closes the settings window too, so the
  // application ends by itself.
  ASSERT_TRUE(app.close_window("Zephrin"));
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status) << app.log();
  EXPECT_EQ(*status, 0) << app.log();
}

}  // namespace
}  // namespace e2e
