// Audio and video elements on zephrin:// addresses: files of an installed
// game, Hub files, and files of a played game from the site and then offline
// from the played store. Each element plays muted until it has enough data,
// its time advances, a seek to the middle lands there and it ends; a missing
// file fails as it does over http; the reads of a large file are byte ranges.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app_harness.hpp"
#include "core/files.hpp"
#include "library/installed.hpp"
#include "media_fixtures.hpp"

namespace e2e {
namespace {

using test_support::Answer;

constexpr double kSeconds = 2.0;
constexpr int kHaveEnoughData = 4;

// Every element of `results` played: enough data, time advanced, the seek to
// the middle landed there, ended; no error; its current address is its own.
void expect_played(const core::Json& report, const std::string& address, const std::string& current) {
  SCOPED_TRACE(address);
  ASSERT_TRUE(report["results"].contains(address)) << report.dump();
  const auto& r = report["results"][address];
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_FALSE(r.contains("timedOut")) << r.dump();
  EXPECT_EQ(r.value("readyState", 0), kHaveEnoughData) << r.dump();
  EXPECT_TRUE(r.value("advanced", false)) << r.dump();
  EXPECT_NEAR(r.value("duration", 0.0), kSeconds, 0.15) << r.dump();
  EXPECT_NEAR(r.value("landed", -1.0), r.value("seekTo", 0.0), 0.1) << r.dump();
  EXPECT_TRUE(r.value("ended", false)) << r.dump();
  EXPECT_EQ(r.value("currentSrc", ""), current);
}

// The local addresses on which a process of `group` listens for TCP
// connections ("0100007F:1F90" and the like).
std::vector<std::string> tcp_listeners(pid_t group) {
  std::set<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::string stat = core::read_file(entry.path() / "stat").value_or("");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> f;
      for (std::string x; row >> x;) f.push_back(x);
      if (f.size() > 9 && f[3] == "0A" && sockets.count(f[9])) listening.push_back(f[1]);
    }
  }
  return listening;
}

TEST(MediaE2e, InstalledGameAndHubFilesPlayFromTheScheme) {
  const std::string wav = wav_tone(kSeconds), ogg = ogg_tone(kSeconds), webm = webm_clip(kSeconds);
  ASSERT_FALSE(ogg.empty()) << "GStreamer could not encode Ogg Vorbis";
  ASSERT_FALSE(webm.empty()) << "GStreamer could not encode WebM";
  auto page = core::read_file(source_dir() / "tests/fixtures/e2e-hub/media-play.html");
  ASSERT_TRUE(page);

  // The Hub with a sound file of its own.
  test_support::TempDir dir;
  fs::path hub = dir.path() / "hub";
  fs::copy(source_dir() / "tests/fixtures/e2e-hub", hub, fs::copy_options::recursive);
  ASSERT_TRUE(core::create_dirs(hub / "media"));
  ASSERT_TRUE(core::write_atomic(hub / "media" / "hub-tone.ogg", ogg));

  // An installed game, whose own page plays its files.
  fs::path data = dir.path() / "data";
  fs::path game = data / ZEPHRIN_IDENTIFIER / "games" / "e2e-media";
  ASSERT_TRUE(core::create_dirs(game / "1.0.0" / "sounds"));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "index.html", *page));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "sounds" / "tone.wav", wav));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "sounds" / "tone.ogg", ogg));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "clip.webm", webm));
  games::Installed record{"e2e-media", "1.0.0", "e2e-media", "index.html", std::nullopt, "1.0.0", {}};
  ASSERT_TRUE(games::write_installed(game / "install.json", record));

  ReportService report;
  const std::vector<std::string> plays = {
      "audio:/e2e-media/sounds/tone.wav",       // by the game's route segment
      "audio:/g/e2e-media/1.0.0/sounds/tone.ogg",  // by id and version
      "video:/e2e-media/clip.webm",
      "audio:/media/hub-tone.ogg",               // a Hub file
      "audio:/e2e-media/sounds/missing.wav",     // forwarded to the site: 404
      "audio:" + report.base() + "/files/missing.wav",  // the same over http
  };
  AppOptions options;
  options.hub = hub;
  options.env["XDG_DATA_HOME"] = data.string();
  options.start_path = "e2e-media/game.html?report=" + report.base();
  for (const auto& p : plays) options.start_path += "&play=" + p;
  RunningApp app(report, options);

  auto played = report.wait("played", 60s);
  ASSERT_TRUE(played) << app.log();
  EXPECT_EQ((*played)["origin"], "zephrin://localhost");
  EXPECT_EQ((*played)["href"].get<std::string>().rfind("zephrin://localhost/e2e-media/game.html?", 0), 0u);
  for (std::string address : {"/e2e-media/sounds/tone.wav", "/g/e2e-media/1.0.0/sounds/tone.ogg",
                              "/e2e-media/clip.webm", "/media/hub-tone.ogg"}) {
    expect_played(*played, address, "zephrin://localhost" + address);
  }

  // A file the scheme answers 404 fails as a 404 over http does.
  const auto& missing = (*played)["results"]["/e2e-media/sounds/missing.wav"];
  const auto& over_http = (*played)["results"][report.base() + "/files/missing.wav"];
  ASSERT_TRUE(over_http.contains("error")) << played->dump();
  EXPECT_EQ(missing.value("error", 0), over_http["error"].get<int>()) << played->dump();
  EXPECT_FALSE(missing.value("ended", false));

  // Nothing listens for the media: no TCP port is open in the application.
  EXPECT_EQ(tcp_listeners(app.process_group()), std::vector<std::string>{});
}

struct Span {
  std::uint64_t first = 0, last = 0;
};

// The byte spans asked for `path` with a Range header, in order.
std::vector<Span> ranges_asked(test_support::TestService& site, const std::string& path) {
  std::vector<Span> spans;
  for (const auto& r : site.requests()) {
    auto range = r.header("Range");
    if (r.path != path || !range || range->rfind("bytes=", 0) != 0) continue;
    std::string value = range->substr(6);
    auto dash = value.find('-');
    Span s;
    std::from_chars(value.data(), value.data() + dash, s.first);
    std::from_chars(value.data() + dash + 1, value.data() + value.size(), s.last);
    spans.push_back(s);
  }
  return spans;
}

// A site's answer to "Range: bytes=a-b" (or "bytes=a-"): 206 with that span.
Answer ranged(const std::string& bytes, const std::string& range, const std::string& type) {
  std::string value = range.substr(range.find('=') + 1);
  auto dash = value.find('-');
  std::uint64_t first = 0, last = bytes.size() - 1;
  std::from_chars(value.data(), value.data() + dash, first);
  if (dash + 1 < value.size()) std::from_chars(value.data() + dash + 1, value.data() + value.size(), last);
  last = std::min<std::uint64_t>(last, bytes.size() - 1);
  if (first >= bytes.size()) {
    Answer a(416, {{"Content-Range", "bytes */" + std::to_string(bytes.size())}});
    a.as_written = true;
    return a;
  }
  Answer a(206,
           {{"Content-Type", type},
            {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                  std::to_string(bytes.size())}},
           bytes.substr(first, last - first + 1));
  a.as_written = true;
  return a;
}

TEST(MediaE2e, PlayedGamePlaysFromTheSiteByRangesThenOffline) {
  const std::string wav = wav_tone(kSeconds), webm = webm_clip(kSeconds);
  ASSERT_FALSE(webm.empty()) << "GStreamer could not encode WebM";
  // Sixteen minutes of sound (15 MiB): its first frame and a seek to its
  // middle must not read it through.
  const std::string long_wav = wav_tone(960);
  const std::uint64_t long_size = long_wav.size();
  auto page = core::read_file(source_dir() / "tests/fixtures/e2e-hub/media-play.html");
  ASSERT_TRUE(page);

  const std::string base = "/api/hosted-version/e2e-played/1.0.0/";
  const std::map<std::string, std::pair<std::string, const std::string*>> files = {
      {base + "tone.wav", {"audio/wav", &wav}},
      {base + "clip.webm", {"video/webm", &webm}},
      {base + "long.wav", {"audio/wav", &long_wav}},
  };
  ReportService report;
  test_support::TestService site;
  site.answer(base + "index.html", Answer(200, {{"Content-Type", "text/html; charset=utf-8"}}, *page));
  site.answer_all([&](const test_support::Recorded& r) {
    auto file = files.find(r.path);
    if (file == files.end()) return Answer(404, {}, "no such file");
    auto range = r.header("Range");
    // The long file comes only in ranges: its whole-file fetch for the
    // played store fails, so every read of it reaches the site.
    if (!range) return r.path == base + "long.wav" ? Answer(500, {}, "not whole") : Answer(200, {{"Content-Type", file->second.first}}, *file->second.second);
    return ranged(*file->second.second, *range, file->second.first);
  });

  AppOptions options;
  options.env["ZEPHRIN_REMOTE"] = site.base();
  options.start_path = "g/e2e-played/1.0.0/index.html?report=" + report.base() +
                       "&play=audio:tone.wav&play=video:clip.webm&probe=long.wav&phase=online&again=offline";
  RunningApp app(report, options);

  auto online = report.wait("online", 60s);
  ASSERT_TRUE(online) << app.log();
  EXPECT_EQ((*online)["origin"], "zephrin://localhost");
  const std::string page_base = "zephrin://localhost/g/e2e-played/1.0.0/";
  expect_played(*online, "tone.wav", page_base + "tone.wav");
  expect_played(*online, "clip.webm", page_base + "clip.webm");
  // The media reads reached the site as ranged requests, answered 206.
  EXPECT_FALSE(ranges_asked(site, base + "tone.wav").empty());
  EXPECT_FALSE(ranges_asked(site, base + "clip.webm").empty());

  // The first frame of the long file came from its first bytes.
  auto early = report.wait("early", 30s);
  ASSERT_TRUE(early) << app.log();
  EXPECT_GE((*early).value("readyState", 0), 2) << early->dump();
  auto before_seek = ranges_asked(site, base + "long.wav");
  ASSERT_FALSE(before_seek.empty());
  std::uint64_t asked = 0;
  for (const auto& s : before_seek) {
    EXPECT_LT(s.last, long_size / 4) << s.first << "-" << s.last;
    asked += s.last - s.first + 1;
  }
  EXPECT_LT(asked, long_size / 4);

  // A seek to the middle reads from the middle, skipping what lies between.
  report.service().answer("/seek", Answer(200, {{"Access-Control-Allow-Origin", "*"}}));
  auto probed = report.wait("probed", 30s);
  ASSERT_TRUE(probed) << app.log();
  EXPECT_NEAR((*probed).value("currentTime", 0.0), (*probed).value("duration", 0.0) / 2, 0.1) << probed->dump();
  auto after_seek = ranges_asked(site, base + "long.wav");
  bool from_middle = false;
  for (std::size_t i = before_seek.size(); i < after_seek.size(); ++i) {
    const auto& s = after_seek[i];
    from_middle = from_middle || (s.first > long_size * 45 / 100 && s.first < long_size * 55 / 100);
    EXPECT_TRUE(s.first > long_size * 45 / 100 || s.last < long_size / 4) << s.first << "-" << s.last;
  }
  EXPECT_TRUE(from_middle) << app.log() << probed->dump() << " " << [&] {
    std::string all;
    for (const auto& s : after_seek) all += std::to_string(s.first) + "-" + std::to_string(s.last) + " ";
    return all;
  }();

  // The played store kept the small files whole; with the site gone they
  // play from there.
  fs::path store = app.home() / ".cache" / ZEPHRIN_IDENTIFIER / "played" / "e2e-played" / "1.0.0";
  auto until = std::chrono::steady_clock::now() + 20s;
  while ((!fs::exists(store / "tone.wav") || !fs::exists(store / "clip.webm")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(core::read_file(store / "tone.wav").value_or(""), wav);
  EXPECT_EQ(core::read_file(store / "clip.webm").value_or(""), webm);
  site.stop();
  report.service().answer("/go", Answer(200, {{"Access-Control-Allow-Origin", "*"}}));
  auto offline = report.wait("offline", 60s);
  ASSERT_TRUE(offline) << app.log();
  expect_played(*offline, "tone.wav", page_base + "tone.wav");
  expect_played(*offline, "clip.webm", page_base + "clip.webm");
}

}  // namespace
}  // namespace e2e
