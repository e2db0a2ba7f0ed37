// The application as a user gets it: the main window's pages, the page
// bridge, the command gate, events and navigation, under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app_harness.hpp"

namespace e2e {
namespace {

using namespace std::string_literals;

std::string start(const std::string& page, ReportService& service, const std::string& more = "") {
  return page + "?report=" + service.base() + more;
}

AppOptions at(std::string start_path) {
  AppOptions options;
  options.start_path = std::move(start_path);
  return options;
}

std::string outside_base() {
  // An https address on the loopback where nothing listens.
  std::string base = test_support::TestService::unreachable_base();
  return "https" + base.substr(base.find(':'));
}

TEST(ShellE2e, AppInfoAnswersExactJson) {
  ReportService service;
  RunningApp app(service, at(start("app-info.html", service)));
  auto report = service.wait("app_info");
  ASSERT_TRUE(report) << app.log();
  ASSERT_EQ((*report)["ok"], true) << report->dump();
  EXPECT_EQ(core::compact((*report)["value"]),
            R"({"version":"0.4.0","platform":"linux","remote":")" + service.base() + R"("})");
}

TEST(ShellE2e, GameRunningIsRefusedFromMain) {
  ReportService service;
  RunningApp app(service, at(start("refusal.html", service)));
  auto report = service.wait("game_running");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ((*report)["ok"], false);
  EXPECT_EQ((*report)["error"], "Command game_running not allowed by ACL");
}

TEST(ShellE2e, EventReachesListenerInMain) {
  ReportService service;
  RunningApp app(service, at(start("event.html", service)));
  auto report = service.wait("event");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ(core::compact(*report), R"({"event":"e2e-ping","payload":{"n":7}})");
}

TEST(ShellE2e, DeeplyNestedArgumentsAreRefusedAndTheAppGoesOn) {
  ReportService service;
  RunningApp app(service, at(start("deep-json.html", service)));
  auto deep = service.wait("deep");
  ASSERT_TRUE(deep) << app.log();
  EXPECT_GT((*deep)["depth"], 256) << deep->dump();
  EXPECT_EQ((*deep)["ok"], false) << deep->dump();
  EXPECT_EQ((*deep)["error"],
            "invalid args `payload` for command `emit`: arrays and objects nested deeper than 256 levels");
  auto alive = service.wait("alive");
  ASSERT_TRUE(alive) << app.log();
  EXPECT_EQ((*alive)["ok"], true) << alive->dump();
}

TEST(ShellE2e, OutsideLinkIsBlockedAndHandedToTheBrowser) {
  ReportService service;
  std::string outside = outside_base();
  std::string page = start("outside-link.html", service, "&outside=" + outside);
  RunningApp app(service, at(page));
  EXPECT_TRUE(app.wait_opened(outside + "/outside-page?x=1")) << app.log();
  auto still = service.wait("still-here");
  ASSERT_TRUE(still) << app.log();
  EXPECT_EQ(*still, "zephrin://localhost/" + page);
}

// A navigation of the main window's page that the window refuses: no request
// reaches the outside server, the browser gets the address that was refused,
// and the page stays where it was. One that the web engine refuses itself
// (a port that browsers block) just fails: the engine does not say whose
// navigation it refused, so it is handed to no one.
TEST(ShellE2e, RefusedTopLevelNavigationsNeverLeaveTheApplication) {
  struct Case {
    const char* how;
    std::string path;  // on the outside server, or a whole address
    std::string opened;                // none: nothing is opened
    std::vector<std::string> reached;  // what the outside server may see
  };
  const Case cases[] = {
      {"link", "/page?x=1", "/page?x=1", {}},
      {"post", "/form", "/form", {}},
      // A local page that sends the window on to an address that redirects:
      // the browser gets the address the page asked for.
      {"refresh", "/redirect", "/redirect", {}},
      // A local page (zephrin.localhost is one) whose answer redirects
      // outside: the redirect is not followed.
      {"link", "local:/redirect", "/redirected", {"/redirect"}},
      // A port that the web engine refuses before anyone is asked.
      {"assign", "http://127.0.0.1:6000/blocked", "", {}},
  };
  for (const auto& c : cases) {
    ReportService service;
    test_support::TestService outside;
    outside.answer("/redirect", test_support::Answer(302, {{"Location", outside.base() + "/redirected"},
                                                           {"Set-Cookie", "seen=1"}}));
    outside.answer_all([](const test_support::Recorded&) {
      return test_support::Answer(200, {{"Content-Type", "text/html"}}, "<p>outside</p>");
    });
    auto address = [&](const std::string& path) {
      if (path.rfind("local:", 0) == 0) return "http://zephrin.localhost:" + std::to_string(outside.port()) + path.substr(6);
      return path.rfind("http", 0) == 0 ? path : outside.base() + path;
    };
    std::string to = address(c.path), opened = c.opened.empty() ? "" : address(c.opened);
    SCOPED_TRACE(std::string(c.how) + " " + to);
    std::string page = start("leave.html", service, std::string("&how=") + c.how + "&to=" + to);
    RunningApp app(service, at(page));
    if (!opened.empty()) {
      EXPECT_TRUE(app.wait_opened(opened)) << app.log();
    }
    auto still = service.wait("still-here");
    ASSERT_TRUE(still) << app.log();
    EXPECT_EQ(*still, "zephrin://localhost/" + page);
    std::vector<std::string> reached;
    for (const auto& r : outside.requests()) reached.push_back(r.target);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(app.opened(), opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{opened});
  }
}

TEST(ShellE2e, LocalNavigationLoadsInPlace) {
  ReportService service;
  std::string next = start("index.html", service);
  RunningApp app(service, at(start("leave.html", service, "&how=link&to=" + next)));
  ASSERT_TRUE(service.wait("ready")) << app.log();
  EXPECT_TRUE(app.opened().empty());
}

// A remote iframe that leaves for a local page calls commands while it
// unloads: the calls carry its own address, so none is admitted.
TEST(ShellE2e, RemoteFramesLeavingForLocalPagesBorrowNothing) {
  ReportService service;
  AppOptions options;
  options.hub = source_dir() / "tests/fixtures/e2e-borrow";
  RunningApp app(service, options);
  for (const char* name : {"main-borrowed", "settings-borrowed"}) {
    auto report = service.wait(name);
    ASSERT_TRUE(report) << name << "\n" << app.log();
    EXPECT_EQ(core::compact(*report), R"({"received":[]})") << name;
  }
  fs::path autostart = app.home() / ".config/autostart" / (std::string(ZEPHRIN_IDENTIFIER) + ".desktop");
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(app.home() / ".local/share" / ZEPHRIN_IDENTIFIER / "startup.json"));
}

// The command gate decides before the arguments are read, whatever their
// shape; an admitted command then refuses arguments that are not an object.
// A key is all of its bytes.
TEST(ShellE2e, GateDecidesBeforeArgumentsAndKeysKeepTheirBytes) {
  ReportService service;
  RunningApp app(service, at(start("call-shapes.html", service)));
  auto report = service.wait("call-shapes");
  ASSERT_TRUE(report) << app.log();
  ASSERT_TRUE(report->is_array() && report->size() == 17) << report->dump();
  auto error = [&](std::size_t i) { return (*report)[i].value("error", std::string("(none)")); };
  auto args_error = [](const std::string& command, const std::string& why) {
    return "invalid args `args` for command `" + command + "`: invalid type: " + why + ", expected a map";
  };
  EXPECT_EQ(error(0), "Command game_cancel not allowed by ACL");
  EXPECT_EQ(error(1), "Command plugin:kiv|new_game not allowed by ACL");
  EXPECT_EQ(error(2), args_error("app_info", "integer `5`"));
  EXPECT_EQ(error(3), args_error("app_info", R"(string "text")"));
  EXPECT_EQ(error(4), args_error("app_info", "sequence"));
  // An unpaired surrogate escape under a key the command does not read.
  EXPECT_EQ((*report)[5]["ok"], true) << report->dump();
  EXPECT_EQ(error(6), args_error("app_info", "text that is not JSON"));
  EXPECT_EQ(error(7), args_error("window_fullscreen", "sequence"));
  EXPECT_EQ(error(8), "Command app_info\0zzz not allowed by ACL"s);
  EXPECT_EQ((*report)[9]["ok"], true) << report->dump();
  // A lone surrogate has no UTF-8 form: it travels as U+FFFD.
  EXPECT_EQ(error(10), "Command app_info\xEF\xBF\xBD not allowed by ACL");
  // A repeated key or an unpaired surrogate escape fails a call only where
  // the command reads it.
  EXPECT_EQ((*report)[11]["ok"], true) << report->dump();
  EXPECT_EQ(error(12), "invalid args `on` for command `window_fullscreen`: duplicate field `on`");
  EXPECT_EQ((*report)[13]["ok"], true) << report->dump();
  EXPECT_EQ(error(14), "invalid args `payload` for command `emit`: unpaired surrogate in a \\u escape");
  EXPECT_EQ(error(15), "invalid args `handler` for command `listen`: invalid value: 4294967296, expected u32");
  EXPECT_EQ((*report)[16]["value"], 4294967295u) << report->dump();
}

// The most the process has held in memory so far (its peak resident size),
// in MiB; 0 when it cannot be read.
std::size_t peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  }
  return 0;
}

// Argument texts cost nothing before the gate admits their call: an outside
// frame's 4 MiB texts of unclosed arrays to a command it may not call are
// refused without being read, and an admitted call's text is read only down to the
// depth limit. A long flat text is read all the same.
TEST(ShellE2e, ArgumentTextsAreReadOnlyForAdmittedCallsAndOnlyToTheDepthLimit) {
  ReportService service;
  RunningApp app(service, at(start("argument-texts.html", service)));
  auto own = service.wait("own-texts", 60s);
  ASSERT_TRUE(own) << app.log();
  ASSERT_TRUE(own->is_array() && own->size() == 3) << own->dump();
  const std::string too_deep = "arrays and objects nested deeper than 256 levels";
  EXPECT_EQ((*own)[0].value("error", ""), "invalid args `args` for command `app_info`: " + too_deep);
  EXPECT_EQ((*own)[1].value("error", ""), "invalid args `a` for command `app_info`: " + too_deep);
  EXPECT_EQ((*own)[2]["ok"], true) << (*own)[2].dump();

  auto flood = service.wait("outside-flood", 60s);
  ASSERT_TRUE(flood) << app.log();
  ASSERT_TRUE(flood->is_array() && flood->size() == 12) << flood->dump();
  for (const auto& o : *flood) EXPECT_EQ(o.value("error", ""), "Command app_info not allowed by ACL") << o.dump();
  auto after = service.wait("after-flood", 60s);
  ASSERT_TRUE(after) << app.log();
  EXPECT_EQ((*after)["ok"], true) << after->dump();

  // Reading one such text whole builds a tree of about 200 MiB; the texts
  // themselves are 4 MiB each. The application starts at about 160 MiB.
  auto pid = app.app_process();
  ASSERT_TRUE(pid);
  std::size_t peak = peak_mib(*pid);
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 640u);
}

// A same-origin frame whose first (blank) window the parent touched before
// the document loaded: the document's page API is its own, and one taken
// from the blank window stays with the blank document.
TEST(ShellE2e, EveryDocumentGetsItsOwnPageApiWhenItsWindowIsReused) {
  ReportService service;
  RunningApp app(service, at(start("frames-touched.html", service)));
  for (const char* touch : {"window", "document", "api", "listener"}) {
    auto report = service.wait("touched-"s + touch);
    ASSERT_TRUE(report) << touch << "\n" << app.log();
    EXPECT_EQ((*report)["ok"], true) << touch << " " << report->dump();
  }
  auto early = service.wait("early-api");
  ASSERT_TRUE(early) << app.log();
  EXPECT_EQ((*early)["ok"], false) << early->dump();
  EXPECT_EQ((*early)["error"], "The page has gone away.") << early->dump();
  EXPECT_EQ((*early)["replaced"], true) << early->dump();
}

TEST(ShellE2e, NewWindowIsRefused) {
  ReportService service;
  std::string outside = outside_base();
  std::string page = start("new-window.html", service, "&outside=" + outside);
  RunningApp app(service, at(page));
  ASSERT_TRUE(service.wait("ready")) << app.log();
  ASSERT_TRUE(app.click(640, 200));  // <a target=_blank>
  EXPECT_TRUE(app.wait_opened(outside + "/blank-target")) << app.log();
  ASSERT_TRUE(app.click(640, 600));  // window.open
  auto report = service.wait("window-open");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ((*report)["isNull"], true);
  EXPECT_EQ((*report)["href"], "zephrin://localhost/" + page);
  // Both went to the browser instead.
  EXPECT_TRUE(app.wait_opened(outside + "/popup")) << app.log();
}

TEST(ShellE2e, CrossOriginIframeIsRefusedWhileSameOriginIframeIsAdmitted) {
  ReportService service;
  RunningApp app(service, at(start("iframes.html", service)));
  auto same = service.wait("same-frame");
  auto cross = service.wait("cross-frame");
  ASSERT_TRUE(same) << app.log();
  ASSERT_TRUE(cross) << app.log();
  EXPECT_EQ((*same)["ok"], true) << same->dump();
  EXPECT_EQ((*cross)["ok"], false) << cross->dump();
  EXPECT_EQ((*cross)["error"], "Command app_info not allowed by ACL");
  auto listen = service.wait("cross-listen");
  ASSERT_TRUE(listen) << app.log();
  EXPECT_EQ((*listen)["error"], "Command plugin:event|listen not allowed by ACL") << listen->dump();
  // The iframe's load was not taken for a navigation of the main window.
  EXPECT_TRUE(app.opened().empty());
}

TEST(ShellE2e, SchemeAnswersReachScripts) {
  ReportService service;
  RunningApp app(service, at(start("scheme.html", service)));
  auto report = service.wait("scheme");
  ASSERT_TRUE(report) << app.log();
  const auto& found = (*report)["found"];
  EXPECT_EQ(found["status"], 200) << report->dump();
  ASSERT_TRUE(found["type"].is_string()) << report->dump();
  EXPECT_NE(found["type"].get<std::string>().find("javascript"), std::string::npos) << report->dump();
  EXPECT_EQ(found["hasReport"], true);
  EXPECT_EQ(found["length"], std::filesystem::file_size(source_dir() / "tests/fixtures/e2e-hub/report.js"));
  // Forwarded to the test service, which knows no such path.
  EXPECT_EQ((*report)["missing"]["status"], 404) << report->dump();
}

TEST(ShellE2e, MainWindowGrantsPointerLock) {
  ReportService service;
  RunningApp app(service, at(start("pointer-lock.html", service)));
  ASSERT_TRUE(service.wait("ready")) << app.log();
  ASSERT_TRUE(app.click(640, 400));
  auto locked = service.wait("pointer-lock");
  ASSERT_TRUE(locked) << app.log();
  EXPECT_EQ(*locked, true);
}

// Pointer lock is granted to every webview of the application, not only
// the main window's.
TEST(ShellE2e, OtherWindowsAreGrantedPointerLockToo) {
  ReportService service;
  AppOptions options = at(start("index.html", service));
  options.hub = source_dir() / "tests/fixtures/e2e-other-window";
  RunningApp app(service, options);
  auto opened = service.wait("settings-open");
  ASSERT_TRUE(opened) << app.log();
  ASSERT_EQ((*opened)["ok"], true) << opened->dump();
  ASSERT_TRUE(service.wait("settings-ready")) << app.log();
  ASSERT_TRUE(app.click(480, 340));  // inside the settings window, mapped last
  auto locked = service.wait("settings-pointer-lock");
  ASSERT_TRUE(locked) << app.log();
  EXPECT_EQ(*locked, true);
}

TEST(ShellE2e, WindowShowsThePage) {
  ReportService service;
  RunningApp app(service, at(start("index.html", service)));
  ASSERT_TRUE(service.wait("ready")) << app.log();
  // A blank or single-colour screen has one colour; the page has a gradient.
  // The page's script runs before its first paint, which a loaded machine
  // may put off for a while.
  auto shot = app.screenshot();
  for (int i = 0; i < 50 && shot && shot->colours() <= 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shot = app.screenshot();
  }
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1280);
  EXPECT_GT(shot->colours(), 50u);
}

TEST(ShellE2e, SetupFailureEndsWithNonZeroStatus) {
  ReportService service;
  AppOptions options;
  options.start_path = "http://[bad";  // cannot be resolved against the Hub's root
  RunningApp app(service, options);
  auto code = app.wait_exit(20s);
  ASSERT_TRUE(code) << app.log();
  EXPECT_NE(*code, 0) << app.log();
}

}  // namespace
}  // namespace e2e
