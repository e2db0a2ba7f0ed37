// The connection of an answer the application refuses closes at once, even
// when a process (here the web process of a new window) started while it
// was open: the site sees the close, not a reader that never reads.
#include <gtest/gtest.h>

#include <thread>

#include "app_harness.hpp"
#include "support/refusing_site.hpp"

namespace e2e {
namespace {

using test_support::Answer;
using test_support::RefusingSite;

TEST(RefusedAnswerConnectionE2e, ClosesAtOnceThoughAWindowOpenedMeanwhile) {
  test_support::TempDir tmp;
  ReportService report;
  RefusingSite site;

  // A Hub whose settings page says when it runs: its web process is up.
  fs::path hub = tmp.path() / "hub";
  fs::copy(source_dir() / "tests/fixtures/e2e-hub", hub, fs::copy_options::recursive);
  write_file(hub / "app-settings/index.html",
             "<!doctype html><meta charset=\"utf-8\"><script>\n"
             "fetch('" + report.base() + "/report', {method: 'POST', "
             "body: JSON.stringify({name: 'settings-page', value: true})});\n</script>\n");

  AppOptions options;
  options.hub = hub;
  options.env["ZEPHRIN_REMOTE"] = site.base();
  options.start_path = "refused-answer.html?report=" + report.base();
  RunningApp app(report, options);

  auto until = std::chrono::steady_clock::now() + 20s;
  while (!site.asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(site.asked()) << app.log();
  report.service().answer("/asked", Answer(200, kCors, "ok"));
  auto opened = report.wait("opened", 20s);
  ASSERT_TRUE(opened) << app.log();
  ASSERT_EQ((*opened)["ok"], true) << opened->dump();
  ASSERT_TRUE(report.wait("settings-page", 20s)) << app.log();

  site.go();
  auto answer = report.wait("answer", 20s);
  ASSERT_TRUE(answer) << app.log();
  EXPECT_EQ(answer->value("status", 0), 502) << answer->dump();
  EXPECT_EQ(answer->value("text", ""), "The site's answer is too large.") << answer->dump();
  until = std::chrono::steady_clock::now() + 10s;
  while (!site.watched() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(site.watched());
  EXPECT_TRUE(site.closed()) << "the connection stayed open after the answer was refused";
  if (site.closed()) {
    EXPECT_LT(site.closed_after(), 2s);
  }
}

}  // namespace
}  // namespace e2e
