// The zephrin scheme as pages use it: site calls with the session cookie,
// game pages played from the site and then offline from the kept copies, and
// byte ranges of a large file of an installed game.
#include <gtest/gtest.h>

#include <cstdint>

#include "app_harness.hpp"
#include "core/files.hpp"
#include "library/installed.hpp"
#include "support/raw_site.hpp"

namespace e2e {
namespace {

using test_support::Answer;

// The application's options with `site` as the remote site; the pages report
// to `report`, a service of its own, so the site can be stopped.
AppOptions against(test_support::TestService& site, ReportService& report, const std::string& page) {
  AppOptions options;
  options.start_path = page + (page.find('?') == std::string::npos ? "?" : "&") + "report=" + report.base();
  options.env["ZEPHRIN_REMOTE"] = site.base();
  return options;
}

const test_support::Recorded* last_request(const std::vector<test_support::Recorded>& all, const std::string& path) {
  const test_support::Recorded* found = nullptr;
  for (const auto& r : all) {
    if (r.path == path) found = &r;
  }
  return found;
}

TEST(ProtocolE2e, SiteCallsCarryTheSessionCookie) {
  ReportService report;
  test_support::TestService site;
  site.answer("/api/e2e/sign-in", Answer(200,
                                         {{"Content-Type", "application/json"},
                                          {"Set-Cookie", "zs=ada-7; Path=/; HttpOnly; Secure"}},
                                         R"({"signedIn":"ada"})"));
  site.answer("/api/e2e/sign-out", Answer(200, {{"Set-Cookie", "zs=gone; Max-Age=0; Path=/"}}, "bye"));
  site.answer_all([](const test_support::Recorded& r) {
    return Answer(200, {{"Content-Type", "text/plain"}}, "cookie:" + r.header("Cookie").value_or("none"));
  });

  RunningApp app(report, against(site, report, "api-session.html"));
  auto seen = report.wait("session", 30s);
  ASSERT_TRUE(seen) << app.log();

  EXPECT_EQ(core::compact((*seen)["signIn"]), R"({"status":200,"body":"{\"signedIn\":\"ada\"}"})");
  EXPECT_EQ((*seen)["me"]["body"], "cookie:zs=ada-7") << seen->dump();
  EXPECT_EQ((*seen)["signOut"]["body"], "bye");
  EXPECT_EQ((*seen)["after"]["body"], "cookie:none") << seen->dump();

  auto requests = site.requests();
  auto* sign_in = last_request(requests, "/api/e2e/sign-in");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_EQ(sign_in->target, "/api/e2e/sign-in?who=ada");
  auto* sign_out = last_request(requests, "/api/e2e/sign-out");
  ASSERT_NE(sign_out, nullptr);
  EXPECT_EQ(sign_out->header("Cookie").value_or("none"), "zs=ada-7");
}

TEST(ProtocolE2e, PlayedGameLoadsFromKeptCopiesWhenTheSiteIsGone) {
  auto page = core::read_file(source_dir() / "tests/fixtures/e2e-remote/played-game.html");
  ASSERT_TRUE(page);
  const std::string level = R"({"level":3,"walls":[1,2,3]})";
  const std::string notes = "Patch notes kept for offline reading.\n";

  ReportService report;
  test_support::TestService site;
  site.answer("/api/hosted-version/e2e-played/2.1.0/index.html",
              Answer(200, {{"Content-Type", "text/html; charset=utf-8"}}, *page));
  site.answer("/api/hosted-version/e2e-played/2.1.0/level.json",
              Answer(200, {{"Content-Type", "application/json"}}, level));
  site.answer("/api/hosted-files/e2e/notes.txt", Answer(200, {{"Content-Type", "text/plain"}}, notes));
  site.answer("/api/hosted-files/e2e/never-kept.txt", Answer(404, {{"Content-Type", "text/plain"}}, "no such file"));

  RunningApp app(report, against(site, report, "g/e2e-played/2.1.0/index.html"));
  auto online = report.wait("online", 30s);
  ASSERT_TRUE(online) << app.log();
  EXPECT_EQ((*online)["level"]["status"], 200) << online->dump();
  EXPECT_EQ((*online)["level"]["body"], level);
  EXPECT_EQ((*online)["notes"]["body"], notes);
  EXPECT_EQ((*online)["page"]["status"], 200);
  EXPECT_EQ((*online)["missing"]["status"], 404);

  fs::path cache = app.home() / ".cache" / ZEPHRIN_IDENTIFIER;
  fs::path store = cache / "played" / "e2e-played" / "2.1.0";
  EXPECT_EQ(core::read_file(store / "index.html").value_or("<none>"), *page);
  EXPECT_EQ(core::read_file(store / "level.json").value_or("<none>"), level);
  EXPECT_EQ(core::read_file(cache / "kept" / "_api_hosted-files_e2e_notes.txt").value_or("<none>"), notes);
  EXPECT_FALSE(fs::exists(cache / "kept" / "_api_hosted-files_e2e_never-kept.txt"));
  for (const auto& dir : {store, cache / "kept"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
  }
  // Each file came from the site once; the page's own later loads were local.
  EXPECT_EQ(site.count("/api/hosted-version/e2e-played/2.1.0/index.html"), 1u);
  EXPECT_EQ(site.count("/api/hosted-version/e2e-played/2.1.0/level.json"), 1u);

  site.stop();
  report.service().answer("/go", Answer(200, kCors));
  auto offline = report.wait("offline", 30s);
  ASSERT_TRUE(offline) << app.log();
  EXPECT_EQ((*offline)["level"]["status"], 200) << offline->dump();
  EXPECT_EQ((*offline)["level"]["type"], "application/json");
  EXPECT_EQ((*offline)["level"]["body"], level);
  EXPECT_EQ((*offline)["notes"]["status"], 200);
  EXPECT_EQ((*offline)["notes"]["body"], notes);
  EXPECT_EQ((*offline)["page"]["status"], 200);
  EXPECT_EQ((*offline)["page"]["body"], *page);
  EXPECT_EQ((*offline)["missing"]["status"], 503);
  EXPECT_EQ((*offline)["missing"]["body"], R"({"error":"offline","message":"Zephrin can't reach the site."})");
}

// A page's ranged read of a played game's file from a site that ignores
// Range: the application cuts the site's whole answer to the range, and the
// 206 carries the headers the site's answer would have brought to the page,
// for a whole answer held in memory and one held in a file.
TEST(ProtocolE2e, RangeCutFromASitesWholeAnswerKeepsItsHeaders) {
  const std::string small = "0123456789", large(200 * 1024, 'L');
  const std::vector<std::pair<std::string, std::string>> files = {{"small.dat", small}, {"large.dat", large}};
  const test_support::HeaderList site_headers = {{"Content-Type", "application/x-e2e-level"},
                                                 {"Cache-Control", "max-age=60"},
                                                 {"ETag", "\"level-7\""},
                                                 {"Content-Disposition", "attachment; filename=\"level.dat\""},
                                                 {"X-Site-Only", "not for pages"}};
  ReportService report;
  test_support::TestService site;
  std::string page = "ranged-headers.html?";
  for (const auto& [name, body] : files) {
    Answer whole(200, site_headers, body);
    whole.as_written = true;  // the whole file, whatever the Range header asks
    site.answer("/api/hosted-version/e2e-ranged/1.0.0/" + name, whole);
    page += "src=/g/e2e-ranged/1.0.0/" + name + "&";
  }
  RunningApp app(report, against(site, report, page));
  auto reads = report.wait("reads", 30s);
  ASSERT_TRUE(reads) << app.log();

  for (const auto& [name, body] : files) {
    SCOPED_TRACE(name);
    const auto& r = (*reads)["/g/e2e-ranged/1.0.0/" + name];
    ASSERT_EQ(r.value("status", 0), 206) << reads->dump();
    EXPECT_EQ(r["body"], body.substr(2, 4));
    const auto& h = r["headers"];
    EXPECT_EQ(h["content-range"], "bytes 2-5/" + std::to_string(body.size())) << h.dump();
    EXPECT_EQ(h["content-type"], "application/x-e2e-level") << h.dump();
    EXPECT_EQ(h["cache-control"], "max-age=60") << h.dump();
    EXPECT_EQ(h["etag"], "\"level-7\"") << h.dump();
    EXPECT_EQ(h["content-disposition"], "attachment; filename=\"level.dat\"") << h.dump();
    EXPECT_EQ(h["accept-ranges"], "bytes") << h.dump();
    EXPECT_TRUE(h["x-site-only"].is_null()) << h.dump();
    EXPECT_EQ(site.count("/api/hosted-version/e2e-ranged/1.0.0/" + name), 1u);
  }
}

// Decoded paths that hold a NUL, or bytes that are not UTF-8, name no local
// file: a page's fetch of them never gets another file (or the right file
// under another media type), and nothing lands in the played store.
// An answer of the site that breaks off is no success: the page's fetch
// fails, as a browser's does for a broken transfer, and nothing is kept for
// offline use. A large whole answer (held in a file) arrives byte for byte.
TEST(ProtocolE2e, BrokenAnswersFailThePagesFetch) {
  using End = test_support::RawSite::End;
  ReportService report;
  test_support::RawSite site;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n";
  const std::string cut = head + "Content-Length: 100\r\n\r\n" + std::string(10, 'c');
  std::string large(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  site.answer("/api/e2e/short", cut, End::Close);
  site.answer("/api/e2e/reset", cut, End::Reset);
  site.answer("/api/hosted-version/e2e-broken/1.0.0/asset.bin", cut, End::Close);
  site.answer("/api/e2e/large", head + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
              End::Close);

  AppOptions options;
  options.start_path = "broken-answers.html?paths=/api/e2e/short,/api/e2e/reset,/g/e2e-broken/1.0.0/asset.bin,"
                       "/api/e2e/large&report=" + report.base();
  options.env["ZEPHRIN_REMOTE"] = site.base();
  RunningApp app(report, options);
  auto fetched = report.wait("fetched", 60s);
  ASSERT_TRUE(fetched) << app.log();
  for (const char* path : {"/api/e2e/short", "/api/e2e/reset", "/g/e2e-broken/1.0.0/asset.bin"}) {
    EXPECT_EQ((*fetched)[path]["ok"], false) << path << ": " << fetched->dump();
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < large.size(); ++i) {
    sum = (sum + static_cast<unsigned char>(large[i]) * (i % 251 + 1)) % 1000000007;
  }
  const auto& whole = (*fetched)["/api/e2e/large"];
  EXPECT_EQ(whole["ok"], true) << fetched->dump();
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["length"], large.size());
  EXPECT_EQ(whole["sum"], sum);
  fs::path played = app.home() / ".cache" / ZEPHRIN_IDENTIFIER / "played";
  EXPECT_FALSE(fs::exists(played / "e2e-broken" / "1.0.0" / "asset.bin"));
}

TEST(ProtocolE2e, HostileNamesReachNoOtherFile) {
  test_support::TempDir data;
  fs::path game = data.path() / ZEPHRIN_IDENTIFIER / "games" / "e2e-names";
  ASSERT_TRUE(core::create_dirs(game / "1.0.0"));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "index.html", "<!doctype html><title>Names</title>"));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "data.json", R"({"secret":true})"));
  games::Installed record{"e2e-names", "1.0.0", "e2e-names", "index.html", std::nullopt, "1.0.0", {}};
  ASSERT_TRUE(games::write_installed(game / "install.json", record));

  ReportService report;
  test_support::TestService site;
  site.answer_all([](const test_support::Recorded& r) {
    return Answer(200, {{"Content-Type", "text/plain"}}, "site:" + r.target);
  });
  AppOptions options = against(site, report, "hostile-names.html");
  options.env["XDG_DATA_HOME"] = data.path().string();
  RunningApp app(report, options);
  auto seen = report.wait("names", 30s);
  ASSERT_TRUE(seen) << app.log();
  ASSERT_EQ(seen->size(), 7u) << seen->dump();

  auto hub_index = core::read_file(source_dir() / "tests/fixtures/e2e-hub/index.html");
  ASSERT_TRUE(hub_index);
  struct Expected {
    std::string path, type, body;
  };
  const std::string html = "text/html; charset=utf-8";
  const Expected expected[] = {
      // One segment is a route of the Hub: its page, as a page.
      {"/index.html%00.png", html, *hub_index},
      {"/app-settings/index.html%00.png", "text/plain", "site:/api/hosted/app-settings/index.html%00.png"},
      {"/e2e-names/data.json%00.html", "text/plain", "site:/api/hosted/e2e-names/data.json%00.html"},
      {"/g/pgame/1.1/y.bin%00zz", "text/plain", "site:/api/hosted-version/pgame/1.1/y.bin%00zz"},
      {"/g/pgame/1.1/y.bin", "text/plain", "site:/api/hosted-version/pgame/1.1/y.bin"},
      {"/g/pgame/1.1/%ff.bin", "text/plain", "site:/api/hosted-version/pgame/1.1/%ff.bin"},
      {"/g/pgame/1.1/%fe.bin", "text/plain", "site:/api/hosted-version/pgame/1.1/%fe.bin"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const core::Json& got = (*seen)[i];
    EXPECT_EQ(got["path"], expected[i].path) << got.dump();
    EXPECT_EQ(got["status"], 200) << got.dump();
    EXPECT_EQ(got["type"], expected[i].type) << got.dump();
    EXPECT_EQ(got["body"], expected[i].body) << got.dump();
  }

  // Only the plain y.bin went into the played store, with its own bytes.
  fs::path store = app.home() / ".cache" / ZEPHRIN_IDENTIFIER / "played";
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) stored.push_back(fs::relative(entry.path(), store).string());
  }
  EXPECT_EQ(stored, std::vector<std::string>{"pgame/1.1/y.bin"});
  EXPECT_EQ(core::read_file(store / "pgame" / "1.1" / "y.bin").value_or("<none>"),
            "site:/api/hosted-version/pgame/1.1/y.bin");
}

// A mono 16-bit WAV of exactly `total` bytes whose samples are not all alike,
// so a wrong offset shows in the bytes.
std::string wav_file(std::size_t total, std::uint32_t rate) {
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  auto le16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::uint32_t data = static_cast<std::uint32_t>(total - 44);
  std::string w = "RIFF";
  le32(w, static_cast<std::uint32_t>(total - 8));
  w += "WAVEfmt ";
  le32(w, 16);
  le16(w, 1);  // PCM
  le16(w, 1);  // mono
  le32(w, rate);
  le32(w, rate * 2);
  le16(w, 2);
  le16(w, 16);
  w += "data";
  le32(w, data);
  w.reserve(total);
  std::uint32_t x = 12345;
  while (w.size() < total) {
    x = x * 1103515245u + 12345u;
    w.push_back(static_cast<char>(x >> 24 & 0x0F));  // quiet noise
  }
  return w;
}

// FNV-1a (32 bits) of `size` bytes from `at`, as the page computes it.
std::uint32_t fnv_of(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t h = 0x811c9dc5u;
  for (std::size_t i = at; i < at + size && i < bytes.size(); ++i) {
    h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x01000193u;
  }
  return h;
}

core::Json head_of(const std::string& bytes, std::size_t at) {
  core::Json head = core::Json::array();
  for (std::size_t i = at; i < at + 8 && i < bytes.size(); ++i) head.push_back(static_cast<unsigned char>(bytes[i]));
  return head;
}

TEST(ProtocolE2e, InstalledGameServesByteRangesOfALargeSoundFile) {
  constexpr std::size_t kSize = 20 * 1024 * 1024;
  constexpr std::uint32_t kRate = 8000;
  const std::string wav = wav_file(kSize, kRate);
  const std::string length = std::to_string(kSize);

  // Installed before start: the game's folder and its record in the games
  // folder of a data folder of the test's own.
  test_support::TempDir data;
  fs::path game = data.path() / ZEPHRIN_IDENTIFIER / "games" / "e2e-media";
  ASSERT_TRUE(core::create_dirs(game / "1.0.0" / "sounds"));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "sounds" / "tone.wav", wav));
  ASSERT_TRUE(core::write_atomic(game / "1.0.0" / "index.html", "<!doctype html><title>Media</title>"));
  games::Installed record{"e2e-media", "1.0.0", "e2e-media", "index.html", std::nullopt, "1.0.0", {}};
  ASSERT_TRUE(games::write_installed(game / "install.json", record));

  ReportService report;
  AppOptions options;
  options.start_path = "media-range.html?report=" + report.base() + "&src=/g/e2e-media/1.0.0/sounds/tone.wav";
  options.env["XDG_DATA_HOME"] = data.path().string();
  RunningApp app(report, options);
  auto media = report.wait("media", 60s);
  ASSERT_TRUE(media) << app.log();

  const auto& middle = (*media)["middle"];
  EXPECT_EQ(middle["status"], 206) << media->dump();
  EXPECT_EQ(middle["contentRange"], "bytes 10000000-10000099/" + length);
  EXPECT_EQ(middle["acceptRanges"], "bytes");
  EXPECT_EQ(middle["length"], 100);
  EXPECT_EQ(middle["head"], head_of(wav, 10000000));
  EXPECT_EQ(middle["fnv"], fnv_of(wav, 10000000, 100));

  // An open range is cut at 8 MiB.
  const auto& open = (*media)["open"];
  EXPECT_EQ(open["status"], 206);
  EXPECT_EQ(open["contentRange"], "bytes 1000-" + std::to_string(1000 + 8 * 1024 * 1024 - 1) + "/" + length);
  EXPECT_EQ(open["length"], 8 * 1024 * 1024);
  EXPECT_EQ(open["head"], head_of(wav, 1000));
  EXPECT_EQ(open["fnv"], fnv_of(wav, 1000, 8 * 1024 * 1024));

  const auto& suffix = (*media)["suffix"];
  EXPECT_EQ(suffix["status"], 206);
  EXPECT_EQ(suffix["contentRange"], "bytes " + std::to_string(kSize - 16) + "-" + std::to_string(kSize - 1) + "/" + length);
  EXPECT_EQ(suffix["head"], head_of(wav, kSize - 16));
  EXPECT_EQ(suffix["fnv"], fnv_of(wav, kSize - 16, 16));

  // A large closed range one byte past a page boundary, and the whole file:
  // every byte, in place.
  const auto& closed = (*media)["closed"];
  EXPECT_EQ(closed["status"], 206);
  EXPECT_EQ(closed["contentRange"], "bytes 4097-12000000/" + length);
  EXPECT_EQ(closed["length"], 12000000 - 4097 + 1);
  EXPECT_EQ(closed["fnv"], fnv_of(wav, 4097, 12000000 - 4097 + 1));
  const auto& whole = (*media)["whole"];
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["length"], kSize);
  EXPECT_EQ(whole["fnv"], fnv_of(wav, 0, kSize));

  EXPECT_EQ((*media)["past"]["status"], 416);
  EXPECT_EQ((*media)["past"]["contentRange"], "bytes */" + length);
}

}  // namespace
}  // namespace e2e
