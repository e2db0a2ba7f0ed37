// The navigation guard of the real application against pages that load the
// addresses their window refuses, and against outside frames that try to
// reach the browser or slip a navigation of the main window past the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_harness.hpp"

namespace e2e {
namespace {

std::size_t count_of(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// The settings window refuses a page of the Hub (zephrin://, whose requests
// carry no Sec-Fetch-Dest): each click on a link to it hands it to the
// browser once, and the page's own fetches and iframe of that address load.
TEST(NavigationGuardE2e, RefusedAddressStillLoadsAsTheSettingsPagesOwnResource) {
  ReportService service;
  service.service().answer("/api/hosted/games/abc",
                           test_support::Answer(200, {{"Content-Type", "text/html"}}, "<p>abc</p>"));
  AppOptions options;
  options.hub = source_dir() / "tests/fixtures/e2e-refused-again";
  RunningApp app(service, options);

  std::string game = service.base() + "/games/abc?x=1";
  const test_support::Answer told(200, {{"Access-Control-Allow-Origin", "*"}});
  ASSERT_TRUE(app.wait_opened(game, 30s)) << app.log();
  service.service().answer("/go", told);
  auto loads = service.wait("loads");
  ASSERT_TRUE(loads) << app.log();
  EXPECT_EQ(core::compact(*loads),
            R"({"fetches":[{"ok":true,"value":"<p>abc</p>"},{"ok":true,"value":"<p>abc</p>"},)"
            R"({"ok":true,"value":"<p>abc</p>"}],"frame":"abc"})");
  // The second click is handed over too.
  for (int i = 0; i < 300 && app.opened().size() < 2; ++i) std::this_thread::sleep_for(100ms);
  service.service().answer("/go-on", told);
  auto still = service.wait("still-here");
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/app-settings/");
  // Two clicks, two hand-overs; the loads never went to the browser.
  EXPECT_EQ(app.opened(), (std::vector<std::string>{game, game})) << app.log();
  // The clicks' loads never left: only the three fetches and the iframe
  // were forwarded to the site.
  EXPECT_EQ(service.service().count("/api/hosted/games/abc"), 4u);
}

// The main window refuses an outside page on a host that is not potentially
// trustworthy (its requests carry no Sec-Fetch-Dest; reached through a
// loopback proxy): one click hands it to the browser once, and the page's
// fetches of it then reach the site.
TEST(NavigationGuardE2e, RefusedOutsideAddressStillLoadsAsTheMainPagesFetch) {
  ReportService service;
  test_support::TestService proxy;  // answers for every host it is asked about
  proxy.answer_all([](const test_support::Recorded&) {
    // A connection per request: none is reused just as the service drops it.
    return test_support::Answer(
        200, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}, {"Connection", "close"}}, "outside");
  });
  std::string outside = "http://outside.test/page?x=1";
  AppOptions options;
  options.start_path = "outside-fetches.html?report=" + service.base() + "&outside=" + outside;
  options.env["http_proxy"] = proxy.base();
  options.env["no_proxy"] = "127.0.0.1,localhost";
  RunningApp app(service, options);
  ASSERT_TRUE(app.wait_opened(outside, 30s)) << app.log();
  service.service().answer("/go", test_support::Answer(200, {{"Access-Control-Allow-Origin", "*"}}));
  auto loads = service.wait("loads");
  ASSERT_TRUE(loads) << app.log();
  ASSERT_TRUE(loads->is_array() && loads->size() == 20) << loads->dump();
  for (const auto& load : *loads) EXPECT_EQ(core::compact(load), R"({"ok":true,"value":"outside"})");
  auto still = service.wait("still-here");
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + options.start_path);
  EXPECT_EQ(app.opened(), std::vector<std::string>{outside}) << app.log();
  // Only the fetches went out.
  EXPECT_EQ(proxy.requests().size(), 20u);
}

// An outside frame that, with no click, sends frames of its own to a port
// that browsers block: they fail to load, and nothing reaches the browser.
TEST(NavigationGuardE2e, FramesSentToABlockedPortOpenNothing) {
  ReportService service;
  AppOptions options;
  options.start_path = "outside-frame.html?report=" + service.base() + "&frame=blocked-ports.html";
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("ports-sent")) << app.log();
  auto still = service.wait("still-here");
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + options.start_path);
  EXPECT_EQ(app.opened(), std::vector<std::string>{}) << app.log();
}

// An outside frame, on a click, sends the main window away and at once sends
// many frames of its own to other outside addresses: the main window's
// request is still stopped before it is sent, and handed to the browser once.
TEST(NavigationGuardE2e, ManyFrameNavigationsDoNotFlushTheMainWindowsRefusal) {
  ReportService service;
  test_support::TestService outside;
  outside.answer_all([](const test_support::Recorded&) {
    return test_support::Answer(200, {{"Content-Type", "text/html"}}, "<p>outside</p>");
  });
  AppOptions options;
  options.start_path = "outside-frame.html?report=" + service.base() + "&on-message=1&frame=" +
                       "flush-refused.html%3Foutside%3D" + outside.base();
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("flush-ready")) << app.log();
  ASSERT_TRUE(app.click(150, 80));  // inside the outside frame (300 x 150 at the top left)
  ASSERT_TRUE(app.wait_opened(outside.base() + "/top", 30s)) << app.log();
  // The page reports from where it is after that.
  std::size_t before = service.all("still-here").size();
  for (int i = 0; i < 100 && service.all("still-here").size() <= before + 1; ++i) std::this_thread::sleep_for(100ms);
  auto still = service.all("still-here");
  ASSERT_GT(still.size(), before + 1) << app.log();
  EXPECT_EQ(still.back(), "zephrin://localhost/" + options.start_path);
  EXPECT_EQ(outside.count("/top"), 0u);
  EXPECT_EQ(count_of(app.opened(), outside.base() + "/top"), 1u) << app.log();
  // The frames loaded as frames do: none of them reached the browser.
  EXPECT_EQ(app.opened().size(), 1u);
}

}  // namespace
}  // namespace e2e
