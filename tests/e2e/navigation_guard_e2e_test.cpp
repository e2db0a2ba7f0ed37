// The navigation guard of the real application against pages that load the
// addresses their window refuses, and against outside frames that try to
// reach the browser or slip a navigation of the main window past the guard.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app_harness.hpp"

namespace e2e {
namespace {

std::size_t count_of(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// A loopback proxy standing in for every outside host: each answer is
// `body`, readable by any page.
void answer_as_outside(test_support::TestService& proxy, const std::string& body) {
  proxy.answer_all([body](const test_support::Recorded&) {
    // A connection per request: none is reused just as the service drops it.
    return test_support::Answer(
        200, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}, {"Connection", "close"}}, body);
  });
}

void through_proxy(AppOptions& options, const test_support::TestService& proxy) {
  options.env["http_proxy"] = proxy.base();
  options.env["no_proxy"] = "127.0.0.1,localhost";
}

// The start path of outside-frame.html holding the test service's page
// `frame` (with its query) as an outside frame that posts "done" when it is
// through; the main page then reports where it is twice a second.
std::string with_outside_frame(ReportService& service, const std::string& frame) {
  gchar* escaped = g_uri_escape_string(frame.c_str(), nullptr, FALSE);
  std::string path = "outside-frame.html?report=" + service.base() + "&on-message=1&frame=" + escaped;
  g_free(escaped);
  return path;
}

// A real click at (x, y), made again (three times at most) while `done`
// stays false for a few seconds: a click can come before the page is shown.
bool click_until(RunningApp& app, int x, int y, const std::function<bool()>& done) {
  for (int click = 0; click < 3; ++click) {
    if (!app.click(x, y)) return false;
    for (int i = 0; i < 50; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
  }
  return done();
}

// Waits until the main page has reported where it is twice since `before`
// reports, or `stop_early` says so; the last report, or none.
std::optional<core::Json> next_still_here(ReportService& service, std::size_t before,
                                          const std::function<bool()>& stop_early = [] { return false; }) {
  for (int i = 0; i < 150 && service.all("still-here").size() <= before + 1 && !stop_early(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto still = service.all("still-here");
  if (still.size() <= before + 1) return std::nullopt;
  return still.back();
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

// An outside frame leaves the window unable to rewrite its own history entry
// after a stopped load. The window's next navigation there is stopped all
// the same: no document request reaches the outside host (only the frame's
// fetches do), its own frames of that address simply fail, and each of the
// two navigations of the main window reaches the browser once.
TEST(NavigationGuardE2e, ABlockedHistoryRewriteLetsNoRefusedDocumentOut) {
  ReportService service;
  test_support::TestService proxy;
  answer_as_outside(proxy, "outside");
  std::string outside = "http://outside.test/page";
  AppOptions options;
  options.start_path = with_outside_frame(service, "rewrite-blocked-top.html?outside=" + outside);
  through_proxy(options, proxy);
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("frame-ready")) << app.log();
  std::size_t before = service.all("still-here").size();
  // Inside the outside frame (300 x 150 at the top left).
  ASSERT_TRUE(click_until(app, 150, 80, [&] { return !app.opened().empty(); })) << app.log();
  auto blocked = service.wait("rewrite-blocked");
  ASSERT_TRUE(blocked) << app.log();
  ASSERT_EQ(*blocked, core::Json(true));  // else the window could still rewrite its entry
  auto fetches = service.wait("fetches");
  ASSERT_TRUE(fetches) << app.log();
  ASSERT_TRUE(fetches->is_array() && fetches->size() == 5) << fetches->dump();
  for (const auto& f : *fetches) EXPECT_EQ(core::compact(f), R"({"ok":true,"value":"outside"})");
  auto still = next_still_here(service, before);
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + options.start_path);
  // Only the fetches went out (a page's fetch across origins says where it
  // comes from; a navigation's request does not).
  auto requests = proxy.requests();
  EXPECT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_TRUE(r.header("Origin")) << r.target;
  EXPECT_EQ(app.opened(), (std::vector<std::string>{outside, outside})) << app.log();
}

// The settings window's page uses up its budget of history-entry
// replacements and goes again to a refused page of the Hub while it fetches
// that page: the navigation is stopped, the fetches load, and the refused
// document is never forwarded to the site.
TEST(NavigationGuardE2e, AnExhaustedReplaceBudgetForwardsNoRefusedDocument) {
  ReportService service;
  service.service().answer("/api/hosted/games/abc",
                           test_support::Answer(200, {{"Content-Type", "text/html"}}, "<p>abc</p>"));
  AppOptions options;
  options.hub = source_dir() / "tests/fixtures/e2e-refused-again";
  options.start_path = "index.html?general";
  RunningApp app(service, options);
  std::string game = service.base() + "/games/abc?x=1";
  ASSERT_TRUE(app.wait_opened(game, 30s)) << app.log();
  service.service().answer("/go", test_support::Answer(200, {{"Access-Control-Allow-Origin", "*"}}));
  auto fetches = service.wait("fetches");
  ASSERT_TRUE(fetches) << app.log();
  ASSERT_TRUE(fetches->is_array() && fetches->size() == 20) << fetches->dump();
  for (const auto& f : *fetches) EXPECT_EQ(core::compact(f), R"({"ok":true,"value":"<p>abc</p>"})");
  auto still = service.wait("still-here");
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/app-settings/#general");
  EXPECT_EQ(service.service().count("/api/hosted/games/abc"), 20u);  // the fetches only
  EXPECT_EQ(app.opened(), (std::vector<std::string>{game, game})) << app.log();
}

// An outside frame sends the main window to a blob: address of its own
// markup: the window stays where it is, and nothing goes to the browser.
TEST(NavigationGuardE2e, AnOutsideBlobNeverReplacesTheMainPage) {
  ReportService service;
  AppOptions options;
  options.start_path = with_outside_frame(service, "blob-top.html");
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("blob-ready")) << app.log();
  std::size_t before = service.all("still-here").size();
  auto moved = [&] { return service.all("still-here").size() > before || !service.all("blob-shown").empty(); };
  ASSERT_TRUE(click_until(app, 150, 80, moved)) << app.log();
  auto still = next_still_here(service, before, [&] { return !service.all("blob-shown").empty(); });
  EXPECT_EQ(service.all("blob-shown"), std::vector<core::Json>{});
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + options.start_path);
  EXPECT_EQ(app.opened(), std::vector<std::string>{}) << app.log();
}

// After one click an outside frame sends the main window away again and
// again: the click's navigation reaches the browser, the rest only at the
// window's pace for navigations without a click (at most three a minute).
TEST(NavigationGuardE2e, OneClickDoesNotLetAFrameStormTheBrowser) {
  ReportService service;
  test_support::TestService outside;
  outside.answer_all([](const test_support::Recorded&) {
    return test_support::Answer(200, {{"Content-Type", "text/html"}}, "<p>outside</p>");
  });
  AppOptions options;
  options.start_path = with_outside_frame(service, "storm-top.html?outside=" + outside.base());
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("storm-ready")) << app.log();
  std::size_t before = service.all("still-here").size();
  ASSERT_TRUE(click_until(app, 150, 80, [&] { return !app.opened().empty(); })) << app.log();
  auto still = next_still_here(service, before);
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + options.start_path);
  // The click's navigation may be overtaken by the next one before its
  // request, so which of them reaches the browser first can vary.
  EXPECT_LE(app.opened().size(), 4u) << app.log();  // of 15
  EXPECT_EQ(outside.requests().size(), 0u);
}

// The user clicks a link, then submits a form, to outside addresses while the
// Hub's page waits for two slow loads: each goes to the browser, and the page
// is neither asked to unload nor loses its loads.
TEST(NavigationGuardE2e, ARefusedClickOrSubmitLeavesThePagesWorkAlone) {
  ReportService service;
  for (const char* slow : {"/api/slow-0", "/api/slow-1"}) {
    test_support::Answer answer(200, {{"Content-Type", "text/plain"}}, "slow");
    answer.delay = 3s;
    service.service().answer(slow, answer);
  }
  test_support::TestService proxy;
  answer_as_outside(proxy, "outside");
  AppOptions options;
  options.start_path = "outside-link-busy.html?report=" + service.base() + "&outside=http://outside.test";
  through_proxy(options, proxy);
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("busy")) << app.log();
  // The link (300 x 100 at the top left), then the form's button below it.
  ASSERT_TRUE(click_until(app, 150, 50, [&] { return app.opened().size() == 1; })) << app.log();
  ASSERT_TRUE(click_until(app, 150, 150, [&] { return app.opened().size() == 2; })) << app.log();
  auto loads = service.wait("loads");
  ASSERT_TRUE(loads) << app.log();
  EXPECT_EQ(core::compact(*loads), R"([{"ok":true,"value":"slow"},{"ok":true,"value":"slow"}])");
  EXPECT_EQ(service.all("beforeunload"), std::vector<core::Json>{});
  EXPECT_EQ(app.opened(), (std::vector<std::string>{"http://outside.test/link", "http://outside.test/form?q=1"}));
  EXPECT_EQ(proxy.requests().size(), 0u);
}


// The middle of the 100 x 60 box at (left, top) of the fixture pages below.
std::pair<int, int> box(int left, int top) { return {left + 50, top + 30}; }

// The user clicks outside links of the Hub (real clicks): a double-click
// on one, four others in about a second, links whose handlers go outside
// only after awaiting a page-API call or a slow fetch (the engine then
// no longer marks the navigation as the user's), and a link that a
// single-page router takes over. Each click reaches the browser exactly
// once, and the router's opens nothing.
TEST(NavigationGuardE2e, AUsersClickReachesTheBrowserExactlyOnce) {
  ReportService service;
  test_support::Answer slow(200, {{"Content-Type", "text/plain"}}, "slow");
  slow.delay = 1200ms;
  service.service().answer("/api/slow", slow);
  test_support::TestService proxy;
  answer_as_outside(proxy, "outside");
  const std::string outside = "http://outside.test";
  AppOptions options;
  options.start_path = "user-clicks.html?report=" + service.base() + "&outside=" + outside;
  through_proxy(options, proxy);
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("ready")) << app.log();
  auto click = [&](std::pair<int, int> at, const ClickKind& kind = {}) {
    ASSERT_TRUE(app.click(at.first, at.second, kind));
    std::this_thread::sleep_for(300ms);
  };
  click(box(0, 0), {.times = 2});
  for (int left : {110, 220, 330, 440}) click(box(left, 0));
  // The fetch last: a script's navigation cancels the page's loads.
  for (int left : {110, 220, 0}) click(box(left, 100));
  click(box(330, 100));
  const std::vector<std::string> each = {"/double",     "/plain-0",    "/plain-1",    "/plain-2",
                                         "/plain-3",    "/after-fetch", "/after-call", "/after-call-href"};
  for (const auto& path : each) EXPECT_TRUE(app.wait_opened(outside + path, 5s)) << path << "\n" << app.log();
  auto routed = service.wait("routed");
  ASSERT_TRUE(routed) << app.log();
  EXPECT_EQ(*routed, "/routed");
  auto still = next_still_here(service, service.all("still-here").size());
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/routed");
  auto opened = app.opened();
  for (const auto& path : each) EXPECT_EQ(count_of(opened, outside + path), 1u) << path;
  EXPECT_EQ(opened.size(), each.size()) << app.log();
  EXPECT_EQ(proxy.requests().size(), 0u);
}

// The user clicks links and submits forms to outside addresses that the
// page's own announcements used to miss, while the Hub's page waits for a
// slow load: an SVG link, a link clicked with the middle button, with Ctrl
// held and with Shift held, and forms with a field that hides the form's
// own action, target or method. Each goes to the browser once, and the
// page is never asked to unload nor loses its load.
TEST(NavigationGuardE2e, EveryKindOfClickedLinkAndFormLeavesThePagesWorkAlone) {
  ReportService service;
  test_support::Answer slow(200, {{"Content-Type", "text/plain"}}, "slow");
  slow.delay = 3s;
  service.service().answer("/api/slow", slow);
  test_support::TestService proxy;
  answer_as_outside(proxy, "outside");
  const std::string outside = "http://outside.test";
  AppOptions options;
  options.start_path = "unannounced-clicks.html?report=" + service.base() + "&outside=" + outside;
  through_proxy(options, proxy);
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("ready")) << app.log();
  struct Case {
    std::pair<int, int> at;
    ClickKind kind;
    std::string opened;
  };
  const Case cases[] = {
      {box(0, 0), {}, "/svg"},
      {box(110, 0), {.button = 2}, "/middle"},
      {box(220, 0), {.held = {"Control_L"}}, "/ctrl"},
      {box(330, 0), {.held = {"Shift_L"}}, "/shift"},
      {box(0, 100), {}, "/form-action"},
      {box(110, 100), {}, "/form-target"},
      {box(220, 100), {}, "/form-method?method=m"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    expected.push_back(outside + c.opened);
    ASSERT_TRUE(app.click(c.at.first, c.at.second, c.kind));
    EXPECT_TRUE(app.wait_opened(expected.back(), 5s)) << c.opened << "\n" << app.log();
  }
  auto load = service.wait("load");
  ASSERT_TRUE(load) << app.log();
  EXPECT_EQ(core::compact(*load), R"({"ok":true,"value":"slow"})");
  EXPECT_EQ(service.all("beforeunload"), std::vector<core::Json>{});
  EXPECT_EQ(app.opened(), expected);
  EXPECT_EQ(proxy.requests().size(), 0u);
}

// One click in an outside frame whose handler clicks 8 links of its own to
// the main window that are overtaken before their request and asks for 20
// new windows, and that sends the main window to those links' addresses a
// moment later: the click's own hand-over and the window's pace (at most
// three more) are all that reach the browser.
TEST(NavigationGuardE2e, OneClickInAFrameOpensTheBrowserAFewTimesAtMost) {
  ReportService service;
  test_support::TestService outside;
  answer_as_outside(outside, "outside");
  AppOptions options;
  options.start_path = with_outside_frame(service, "open-storm-top.html?outside=" + outside.base());
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("open-storm-ready")) << app.log();
  std::size_t before = service.all("still-here").size();
  ASSERT_TRUE(click_until(app, 150, 80, [&] { return !app.opened().empty(); })) << app.log();
  auto still = next_still_here(service, before);
  auto opened = app.opened();
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + options.start_path);
  auto counted = [&](const std::string& prefix) {
    return std::count_if(opened.begin(), opened.end(), [&](const std::string& u) {
      return u.rfind(outside.base() + prefix, 0) == 0;
    });
  };
  EXPECT_LE(counted("/open-"), 4) << app.log();
  EXPECT_LE(counted("/top-"), 4) << app.log();
  EXPECT_LE(opened.size(), 4u) << app.log();
  EXPECT_EQ(outside.requests().size(), 0u);
}

}  // namespace
}  // namespace e2e
