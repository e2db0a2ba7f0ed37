// A page's calls to a site that takes them and never answers: the
// application holds no thread per waiting call, and the Hub's files and the
// commands are still answered.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "support/process_stats.hpp"

namespace e2e {
namespace {

using test_support::Answer;

TEST(StalledSiteE2e, ThousandsOfWaitingCallsHoldNoThreads) {
  // Each waiting call holds a socket in this process (the site's end).
  const std::size_t count = test_support::open_file_room(2000, 1);
  ReportService report;
  report.service().answer("/go", Answer(404, kCors, "not yet"));
  test_support::TestService site;
  Answer never(200, {}, "late");
  never.delay = std::chrono::minutes(10);  // until the site stops
  site.answer_all([never](const test_support::Recorded&) { return never; });

  AppOptions options;
  options.start_path = "stalled-site.html?count=" + std::to_string(count) + "&report=" + report.base();
  options.env["ZEPHRIN_REMOTE"] = site.base();
  RunningApp app(report, options);

  ASSERT_GE(test_support::wait_for_connections(site.port(), count, 60s), count) << app.log();
  report.service().answer("/go", Answer(200, kCors, "go"));

  auto answered = report.wait("answered", 30s);
  ASSERT_TRUE(answered) << app.log();
  EXPECT_EQ((*answered)["hub"], 200);
  EXPECT_EQ((*answered)["info"], true);
  EXPECT_EQ((*answered)["settled"], 0);  // every call still waits

  auto pid = app.app_process();
  ASSERT_TRUE(pid);
  std::size_t threads = test_support::thread_count(*pid);
  EXPECT_LE(threads, 150u) << count << " waiting calls";
}

}  // namespace
}  // namespace e2e
