// A page that starts many sign-ins at once (each may open the browser over
// the session bus) and then installs games: the installs are answered as
// usual, and only the newest sign-in goes on waiting.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "library/downloads/worker.hpp"
#include "support/file_bytes.hpp"
#include "support/zip_writer.hpp"

namespace e2e {
namespace {

constexpr int kSignIns = 120;
// When the page installs its two games, after the sign-ins.
constexpr int kFirstMs = 1000;
constexpr int kSecondMs = 3000;

TEST(SignInBurstE2e, GameInstallsAfterManySignInsAreAnswered) {
  ReportService report;
  test_support::TempDir tmp;
  std::string games;
  for (const char* id : {"star", "moon"}) {
    fs::path package = tmp.path() / (std::string(id) + ".zip");
    test_support::Zip()
        .manifest(std::string(R"({"id":")") + id + R"(","version":"1.0"})")
        .file("dist/index.html", std::string("<p>") + id + "</p>")
        .write(package);
    std::string path = std::string("/dl/games/") + id + "/p.zip";
    std::string bytes = test_support::read_bytes(package);
    report.service().answer(path, test_support::Answer(200, {}, bytes));
    games += std::string("&") + id + "-url=" + report.base() + path + "&" + id +
             "-size=" + std::to_string(bytes.size()) + "&" + id + "-sha=" + *downloads::sha256_file(package);
  }

  AppOptions options;
  options.start_path = "sign-in-burst.html?report=" + report.base() + "&count=" + std::to_string(kSignIns) +
                       "&first=" + std::to_string(kFirstMs) + "&second=" + std::to_string(kSecondMs) + games;
  options.env["ZEPHRIN_DOWNLOADS_URL"] = report.base() + "/dl";
  RunningApp app(report, options);

  auto star = report.wait("star", 30s);
  ASSERT_TRUE(star) << "the first install was never answered\n" << app.log();
  EXPECT_EQ((*star)["outcome"]["ok"], true) << star->dump();
  auto moon = report.wait("moon", 20s);
  ASSERT_TRUE(moon) << "the second install was never answered\n" << app.log();
  EXPECT_EQ((*moon)["outcome"]["ok"], true) << moon->dump();
  EXPECT_LT((*moon)["ms"], 10000) << moon->dump();
  // Every sign-in but the newest was superseded; the newest waits for the
  // browser's return. Those superseded before their turn opened no browser.
  auto sign_ins = report.wait("sign-ins", 30s);
  ASSERT_TRUE(sign_ins) << app.log();
  EXPECT_EQ(*sign_ins, core::Json({{"superseded", kSignIns - 1}})) << sign_ins->dump();
  EXPECT_LT(app.opened().size(), static_cast<std::size_t>(kSignIns));
}

}  // namespace
}  // namespace e2e
