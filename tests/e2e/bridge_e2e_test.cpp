// The page bridge under load: large and many calls from the Hub and from an
// outside frame hold up no other window and cost the application little
// memory, and large calls whose commands wait hold up no later call for
// long; a call belongs to its document, a page that comes back from another
// one calls and hears, listeners go with their frame, and a page's event
// commands take effect in the order it made them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_harness.hpp"
#include "support/stalling_site.hpp"

namespace e2e {
namespace {

// A size field of /proc/PID/status ("VmRSS", "VmHWM") in MiB; 0 when it
// cannot be read.
std::size_t status_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

const std::string kTooLong = "The arguments of a command may be at most 4194304 bytes long.";
const std::string kKeyTooLong = "The name of a command may be at most 1024 bytes long.";

// One after another: an outside frame's call with 160 MiB of text, its 200
// calls of 16 MiB and 40 of 4 MiB at once, its 500 calls with a key of 1
// MiB; the Hub's own call with 160 MiB of text and its 40 calls of 1 MiB at
// once (each read whole: the calls of a page wait for their turn).
// Meanwhile the settings window's app_info is answered within a second each
// time, and the application's memory stays within 300 MiB of where it was.
TEST(BridgeE2e, FloodsOfLargeCallsHoldUpNoOtherWindow) {
  ReportService service;
  AppOptions options;
  options.hub = source_dir() / "tests/fixtures/e2e-bridge-flood";
  options.start_path = "index.html?report=" + service.base() +
                       "&floods=outside-huge,outside-many,outside-keys,hub-huge,hub-many" +
                       "&huge=" + std::to_string(160 * kMiB) + "&many=" + std::to_string(4 * kMiB) +
                       "&own=" + std::to_string(1 * kMiB);
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("settings-ready")) << app.log();
  auto pid = app.app_process();
  ASSERT_TRUE(pid);
  std::size_t before = status_mib(*pid, "VmRSS");
  ASSERT_GT(before, 0u);
  service.service().answer("/go", test_support::Answer(200, kCors));

  auto done = service.wait("floods-done", 90s);
  ASSERT_TRUE(done) << app.log();
  std::size_t peak = status_mib(*pid, "VmHWM");
  const std::pair<const char*, core::Json> expected[] = {
      {"outside-huge", {{kTooLong, 1}}},
      {"outside-many", {{kTooLong, 200}, {"Command app_info not allowed by ACL", 40}}},
      {"outside-keys", {{kKeyTooLong, 500}}},
      {"hub-huge", {{kTooLong, 1}}},
      {"hub-many", {{"ok", 40}}},
  };
  for (const auto& [flood, tally] : expected) {
    auto outcome = service.wait(flood, 1s);
    ASSERT_TRUE(outcome) << flood;
    // (A tally that names a long key is cut short.)
    EXPECT_TRUE(*outcome == tally) << flood << ": " << outcome->dump().substr(0, 300);
  }
  // The settings window's latest report, made after the floods.
  std::size_t reports = service.all("latency").size();
  for (int i = 0; i < 40 && service.all("latency").size() < reports + 2; ++i) std::this_thread::sleep_for(100ms);
  auto latency = service.all("latency");
  ASSERT_FALSE(latency.empty()) << app.log();
  EXPECT_GT(latency.back()["calls"], 10) << latency.back().dump();
  EXPECT_LT(latency.back()["longest"], 1000) << latency.back().dump();
  EXPECT_LT(peak, before + 300) << "from " << before << " MiB";
}

// Runs the application on a page of the fixture Hub until the page reports
// `name`: the report, or null (a failure) when none came.
core::Json report_of(const std::string& page, const std::string& name) {
  ReportService service;
  AppOptions options;
  options.start_path = page + "?report=" + service.base();
  RunningApp app(service, options);
  auto report = service.wait(name, 30s);
  if (!report) ADD_FAILURE() << "no report " << name << "\n" << app.log();
  return report.value_or(core::Json(nullptr));
}

// A long listen, then a short unlisten of its handler, leaves no listener;
// a long emit and two short ones reach the listener in the order made.
TEST(BridgeE2e, EventCommandsTakeEffectInTheOrderThePageMadeThem) {
  core::Json report = report_of("event-order.html", "event-order");
  EXPECT_EQ(report["listen"], core::Json::parse(R"([{"ok":true},{"ok":true,"value":null}])")) << report.dump();
  EXPECT_EQ(report["order"], core::Json::parse("[1,2,3,4]")) << report.dump();
  EXPECT_EQ(report["heardGone"], core::Json::array()) << report.dump();
}

// A frame's document that listens with a long text and leaves at once
// registers nothing: the document that follows in the frame hears only what
// it listened to itself.
TEST(BridgeE2e, ACallOfADocumentThatIsGoneIsDropped) {
  EXPECT_EQ(report_of("late-listener.html", "heard"), core::Json::parse(R"(["other"])"));
}

// A page that goes to another page of the Hub and comes back with
// history.back() is the page the user sees: it calls, listens and hears.
TEST(BridgeE2e, APageThatComesBackCallsAndHears) {
  core::Json report = report_of("coming-back.html", "came-back");
  EXPECT_EQ(report["info"], "ok") << report.dump();
  EXPECT_EQ(report["listen"], "ok") << report.dump();
  EXPECT_EQ(report["emit"], "ok") << report.dump();
  EXPECT_EQ(report["heard"], core::Json::parse(R"(["back-new","back-old"])")) << report.dump();
}

// Large calls whose commands wait long (installs from a download host that
// never answers) hold up the page's later calls only while their arguments
// are on their way: three installs with 3.6 MB of release notes each, more
// than the page may have on its way at once, then app_info and an emit.
TEST(BridgeE2e, LargeCallsWhoseCommandsWaitHoldUpNoLaterCall) {
  test_support::StallingSite site({"/dl/"});
  ReportService service;
  AppOptions options;
  options.start_path = "waiting-installs.html?report=" + service.base() + "&downloads=" + site.base("http") +
                       "/dl&notes=3600000&limit=5000";
  options.env["ZEPHRIN_DOWNLOADS_URL"] = site.base("http") + "/dl";
  RunningApp app(service, options);
  auto later = service.wait("later-calls", 30s);
  ASSERT_TRUE(later) << app.log();
  EXPECT_TRUE((*later)["info"].is_number() && (*later)["info"] < 2000) << later->dump();
  EXPECT_TRUE((*later)["emit"].is_number() && (*later)["emit"] < 2000) << later->dump();
  EXPECT_EQ((*later)["settled"], 0) << "the installs still wait on the host: " << later->dump();
}

// Listeners go with their frame: once 40 iframes with 100 listeners each are
// removed, an emit costs about what it cost before they came (each dead
// listener would cost a message per emit: several times as long).
TEST(BridgeE2e, ListenersOfRemovedFramesAreDropped) {
  ReportService service;
  AppOptions options;
  options.start_path = "removed-frames.html?report=" + service.base() + "&frames=40&listens=100&rounds=50";
  RunningApp app(service, options);
  auto report = service.wait("removed-frames", 60s);
  ASSERT_TRUE(report) << app.log();
  ASSERT_EQ((*report)["listening"], 40) << report->dump();
  double alone = (*report)["alone"].get<double>(), after = (*report)["after"].get<double>();
  EXPECT_LT(after, 2 * alone + 300) << report->dump();
}

}  // namespace
}  // namespace e2e
