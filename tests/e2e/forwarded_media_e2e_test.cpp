// Large videos forwarded from a site that ignores Range and sends the whole
// file to every read: a played game's file and a file of a game that is not
// installed. Each plays by ranges read from where its body is held on disk,
// the application's memory stays small, and its commands are answered
// meanwhile. Several videos that play at once each keep their own body.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "media_fixtures.hpp"
#include "support/process_limits.hpp"

namespace e2e {
namespace {

using test_support::Answer;

constexpr std::uint64_t kVideoSize = std::uint64_t{512} << 20;
constexpr std::int64_t kMostGrowth = std::int64_t{300} << 20;

TEST(ForwardedMediaE2e, LargeVideosFromASiteThatIgnoresRangesPlayInLittleMemory) {
  const std::string head = padded_webm_head(webm_clip(2.0), kVideoSize);
  ASSERT_FALSE(head.empty()) << "GStreamer could not encode WebM";

  // The page's address of each video, and where the site has it.
  const std::vector<std::pair<std::string, std::string>> videos = {
      {"/g/e2e-big/1.0.0/big.webm", "/api/hosted-version/e2e-big/1.0.0/big.webm"},  // kept in the played store
      {"/e2e-big/big.webm", "/api/hosted/e2e-big/big.webm"},                       // never kept
  };
  ReportService report;
  report.service().answer("/go", Answer(404, kCors, "not yet"));
  test_support::TestService site;
  // Every request gets the whole file, whatever its Range header asks.
  Answer video(200, {{"Content-Type", "video/webm"}}, head);
  video.generated_length = kVideoSize;
  video.as_written = true;
  site.answer_all([video](const test_support::Recorded&) { return video; });

  AppOptions options;
  options.env["ZEPHRIN_REMOTE"] = site.base();
  options.start_path = "forwarded-video.html?report=" + report.base();
  for (const auto& [address, remote] : videos) options.start_path += "&src=" + address;
  RunningApp app(report, options);
  ASSERT_TRUE(report.wait("loaded", 30s)) << app.log();
  auto pid = app.app_process();
  ASSERT_TRUE(pid) << app.log();

  test_support::PeakMemory peak(*pid);
  report.service().answer("/go", Answer(200, kCors, "go"));
  auto played = report.wait("videos", 90s);
  ASSERT_TRUE(played) << app.log();
  const std::int64_t growth = peak.growth();
  std::cerr << played->dump() << "; the application grew by " << (growth >> 20) << " MiB\n";

  for (const auto& [address, remote] : videos) {
    SCOPED_TRACE(address);
    const auto& r = (*played)["results"][address];
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_FALSE(r.contains("timedOut")) << r.dump();
    EXPECT_TRUE(r.value("advanced", false)) << r.dump();
    EXPECT_LT(r.value("canplay", 1e9), 10000) << r.dump();
    // The site sent the file once, to the first read, and no more: not for
    // a fill of the played store beside it, nor for the later reads.
    EXPECT_EQ(site.count(remote), 1u);
  }
  EXPECT_LT(growth, kMostGrowth) << "the application grew by " << (growth >> 20) << " MiB";
  EXPECT_GT(played->value("infos", 0), 3) << played->dump();
  EXPECT_LT(played->value("slowestInfo", 1e9), 1000) << played->dump();
}

// Three videos at once from a site that ignores Range: each whole answer is
// held while its video reads it, so the reads of the three, while they play
// on for 2.5 s, do not fetch their files again (at most once more, in case a
// player starts afresh).
TEST(ForwardedMediaE2e, ThreeVideosAtOnceFromASiteThatIgnoresRangesDoNotFetchTheirFilesAgain) {
  // About 8 MiB, read all along while it plays.
  const std::string clip = webm_noise(4.0);
  ASSERT_FALSE(clip.empty()) << "GStreamer could not encode WebM";

  ReportService report;
  report.service().answer("/go", Answer(404, kCors, "not yet"));
  test_support::TestService site;
  Answer video(200, {{"Content-Type", "video/webm"}}, clip);
  video.as_written = true;
  site.answer_all([video](const test_support::Recorded&) { return video; });

  const std::vector<std::string> games = {"e2e-one", "e2e-two", "e2e-three"};
  AppOptions options;
  options.env["ZEPHRIN_REMOTE"] = site.base();
  options.start_path = "forwarded-video.html?together&playMs=2500&report=" + report.base();
  for (const auto& game : games) options.start_path += "&src=/" + game + "/clip.webm";
  RunningApp app(report, options);
  ASSERT_TRUE(report.wait("loaded", 30s)) << app.log();
  report.service().answer("/go", Answer(200, kCors, "go"));
  auto played = report.wait("videos", 60s);
  ASSERT_TRUE(played) << app.log();
  std::cerr << played->dump() << "\n";

  for (const auto& game : games) {
    SCOPED_TRACE(game);
    const auto& r = (*played)["results"]["/" + game + "/clip.webm"];
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_FALSE(r.contains("timedOut")) << r.dump();
    EXPECT_TRUE(r.value("advanced", false)) << r.dump();
    const std::size_t asked = site.count("/api/hosted/" + game + "/clip.webm");
    std::cerr << game << ": the site was asked " << asked << " times\n";
    EXPECT_LE(asked, 2u);
  }
}

}  // namespace
}  // namespace e2e
