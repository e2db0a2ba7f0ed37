// Hundreds of commands that wait on a site that never answers them: the
// application holds no thread for them, and meanwhile answers the Hub's
// short commands, serves its files and forwarded requests, and installs a
// game from a healthy host.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "library/downloads/worker.hpp"
#include "support/file_bytes.hpp"
#include "support/process_stats.hpp"
#include "support/stalling_site.hpp"
#include "support/zip_writer.hpp"

namespace e2e {
namespace {

constexpr std::size_t kCalls = 300;
constexpr const char* kHealthyPackagePath = "/dl/games/star/p.zip";
// How long the page keeps timing the other work after its calls.
constexpr int kBusyMs = 2000;

struct Case {
  const char* command;
  // The remote site's scheme: the update check asks https only.
  const char* scheme;
  // Paths the site holds; empty: every request (its TLS handshake never ends).
  std::vector<std::string> stalled;
  // A path that the site answers, forwarded by the application; none when
  // the site answers nothing.
  const char* forward;
};

TEST(BusySiteE2e, CommandsWaitingOnAStalledSiteHoldUpNothing) {
  const Case cases[] = {
      {"component_status", "http", {"/api/components/"}, "/api/e2e/healthy"},
      {"update_check", "https", {""}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test_support::StallingSite site(c.stalled);
    site.answer("/api/e2e/healthy", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nhealthy");

    // The Hub with a 1 MiB file of its own.
    test_support::TempDir hub;
    fs::copy(source_dir() / "tests/fixtures/e2e-hub", hub.path(), fs::copy_options::recursive);
    write_file(hub.path() / "big.bin", std::string(1 << 20, 'h'));

    // A small game on a healthy download host.
    ReportService report;
    test_support::TempDir tmp;
    fs::path package = tmp.path() / "p.zip";
    test_support::Zip().manifest(R"({"id":"star","version":"1.0"})").file("dist/index.html", "<p>star</p>").write(package);
    std::string bytes = test_support::read_bytes(package);
    report.service().answer(kHealthyPackagePath, test_support::Answer(200, {}, bytes));

    AppOptions options;
    options.hub = hub.path();
    options.start_path = "busy-site.html?report=" + report.base() + "&command=" + c.command +
                         "&count=" + std::to_string(kCalls) + "&ms=" + std::to_string(kBusyMs) +
                         "&url=" + report.base() + kHealthyPackagePath + "&size=" + std::to_string(bytes.size()) +
                         "&sha=" + *downloads::sha256_file(package) +
                         (c.forward ? std::string("&forward=") + c.forward : std::string());
    options.env["ZEPHRIN_REMOTE"] = site.base(c.scheme);
    options.env["ZEPHRIN_DOWNLOADS_URL"] = report.base() + "/dl";
    RunningApp app(report, options);

    auto busy = report.wait("busy", 40s);
    ASSERT_TRUE(busy) << app.log();
    EXPECT_EQ((*busy)["failures"], core::Json::array()) << busy->dump();
    EXPECT_GT((*busy)["rounds"], 3) << busy->dump();
    EXPECT_LT((*busy)["worst"]["info"], 1000) << busy->dump();
    EXPECT_LT((*busy)["worst"]["hub"], 3000) << busy->dump();
    EXPECT_LT((*busy)["worst"]["forward"], 3000) << busy->dump();
    EXPECT_EQ((*busy)["installed"]["ok"], true) << busy->dump();
    EXPECT_EQ((*busy)["settled"], 0) << "every call still waits on the site";
    EXPECT_GE(site.held(), 1u);

    auto pid = app.app_process();
    ASSERT_TRUE(pid);
    EXPECT_LE(test_support::thread_count(*pid), 150u) << kCalls << " waiting calls";
  }
}

}  // namespace
}  // namespace e2e
