// The routing rules of the zephrin scheme, in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "library/games.hpp"
#include "library/played.hpp"
#include "platform/memory/memory_app.hpp"
#include "protocol/handle.hpp"
#include "remote/remote.hpp"
#include "support/scheme_answer.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Answer;

using test_support::read_if_any;
using test_support::write_with_folders;

std::string routing_header(const protocol::Response& r, const std::string& name) {
  return platform::header(r.headers, name).value_or("<none>");
}

struct Routing : ::testing::Test {
  test_support::TempDir tmp;
  platform::memory::MemoryApp app{tmp.path()};
  test_support::TestService site;
  fs::path hub = tmp.path() / "hub";
  fs::path games_root = tmp.path() / "data" / "games";
  fs::path played_dir = tmp.path() / "cache" / "played";
  std::shared_ptr<played::Played> store;

  void SetUp() override {
    ::setenv("ZEPHRIN_HUB_DIR", hub.c_str(), 1);
    write_with_folders(hub / "index.html", "<hub>");
    write_with_folders(hub / "app.js", "hub js");
    // An installed game: mygame 1.0, served under /mygame/.
    fs::path v = games_root / "mygame" / "1.0";
    write_with_folders(v / "index.html", "<game>");
    write_with_folders(v / "assets" / "a.png", "PNG-mygame");
    write_with_folders(v / "song.ogg", std::string(100, 'o'));
    write_with_folders(v / ".notes" / "default.json", R"({"notes":"default"})");
    write_with_folders(v / ".notes" / "de.json", R"({"notes":"de"})");
    auto games = games::Games::load_root(games_root);
    ASSERT_TRUE(games) << games.error();
    ASSERT_TRUE((*games)->stage(games::Installed{"mygame", "1.0", "mygame", "index.html", std::nullopt, "1.0", {"", "de"}}));
    app.manage(*games);
    store = *played::Played::load(app);
    app.manage(store);
    write_with_folders(played_dir / "g" / "2.0" / "main.js", "played main");
    app.manage(remote::Remote::create(app, site.base(), ""));
    site.answer_all([](const test_support::Recorded& r) {
      return Answer{200, {{"Content-Type", "text/plain"}}, "site:" + r.target};
    });
  }
  void TearDown() override { ::unsetenv("ZEPHRIN_HUB_DIR"); }

  protocol::Response request(const std::string& method, const std::string& path, platform::Headers headers = {}) {
    protocol::Request r{method, "zephrin://localhost" + path, std::move(headers), ""};
    return test_support::answer_of([&](platform::SchemeResponder respond) { protocol::handle(app, r, respond); });
  }
};

TEST_F(Routing, Table) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/hosted-notes/mygame/1.0", 200, R"({"notes":"default"})"},
      {"/api/hosted-notes/mygame/1.0/de", 200, R"({"notes":"de"})"},
      {"/api/hosted-notes/mygame/1.0/x/y", 200, "site:/api/hosted-notes/mygame/1.0/x/y"},
      {"/api/hosted-notes/mygame/1.0/fr", 200, "site:/api/hosted-notes/mygame/1.0/fr"},
      {"/api/hosted-notes/mygame/2.0", 200, "site:/api/hosted-notes/mygame/2.0"},
      {"/api/hosted-notes/", 200, "site:/api/hosted-notes/"},
      {"/api/me?x=1", 200, "site:/api/me?x=1"},
      {"/%61pi/x", 200, "site:/%61pi/x"},
      {"/api", 200, "<hub>"},
      {"/", 200, "<hub>"},
      {"/app.js", 200, "hub js"},
      {"/library", 200, "<hub>"},
      {"/mygame", 200, "<hub>"},
      {"/mygame/", 200, "<hub>"},
      {"/mygame/index.html", 200, "<hub>"},
      {"/mygame/assets/a.png", 200, "PNG-mygame"},
      {"//mygame/assets/a.png", 200, "PNG-mygame"},
      {"/mygame/game.html", 200, "<game>"},
      {"/mygame/assets/b.png", 200, "site:/api/hosted/mygame/assets/b.png"},
      {"/other/x%20y.js?v=1", 200, "site:/api/hosted/other/x%20y.js?v=1"},
      {"//other/x.js", 200, "site:/api/hosted/other/x.js"},
      {"/g/a/b", 404, "Not found"},
      {"/g/a", 404, "Not found"},
      {"/g/", 404, "Not found"},
      {"/g/a/b/", 200, "site:/api/hosted-version/a/b/"},
      {"/g/mygame/1.0/assets/a.png", 200, "PNG-mygame"},
      {"/g/mygame/0.9/assets/a.png", 200, "site:/api/hosted-version/mygame/0.9/assets/a.png"},
      {"/g/g/2.0/main.js", 200, "played main"},
      {"/g//g/2.0/x.js", 200, "site:/api/hosted-version/2.0/x.js"},
  };
  for (const auto& c : cases) {
    auto r = request("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(Routing, MediaTypesAndRanges) {
  auto notes = request("GET", "/api/hosted-notes/mygame/1.0");
  EXPECT_EQ(routing_header(notes, "Content-Type"), "application/json");
  EXPECT_EQ(routing_header(notes, "Cache-Control"), "no-cache");
  auto png = request("GET", "/mygame/assets/a.png", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(png.status, 206);
  EXPECT_EQ(png.body, "PNG");
  EXPECT_EQ(routing_header(png, "Content-Type"), "image/png");
  auto song = request("GET", "/g/mygame/1.0/song.ogg", {{"Range", "bytes=90-200"}});
  EXPECT_EQ(song.status, 206);
  EXPECT_EQ(routing_header(song, "Content-Range"), "bytes 90-99/100");
  auto played = request("GET", "/g/g/2.0/main.js", {{"Range", "bytes=-4"}});
  EXPECT_EQ(played.status, 206);
  EXPECT_EQ(played.body, "main");
  EXPECT_EQ(routing_header(played, "Content-Type"), "text/javascript; charset=utf-8");
  auto unusable = request("GET", "/g/g/2.0/main.js", {{"Range", "bytes=0-1\x80"}});
  EXPECT_EQ(unusable.status, 200);
  EXPECT_EQ(routing_header(unusable, "Accept-Ranges"), "bytes");
  auto hub_file = request("GET", "/app.js", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(hub_file.status, 200);
  EXPECT_EQ(routing_header(hub_file, "Accept-Ranges"), "<none>");
}

// A game played from the site: whole GETs land in the played store, ranged
// GETs start one background fill, other methods store nothing.
TEST_F(Routing, PlayedFromTheSite) {
  auto whole = request("GET", "/g/g/3.0/js/app.js");
  EXPECT_EQ(whole.body, "site:/api/hosted-version/g/3.0/js/app.js");
  EXPECT_EQ(read_if_any(played_dir / "g" / "3.0" / "js" / "app.js"), whole.body);
  EXPECT_FALSE(fs::exists(played_dir / "g" / "2.0"));  // the older version made room

  auto ranged = request("GET", "/g/g/3.0/music.ogg", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(ranged.body, "si");  // the test service cuts the body to the range
  fs::path music = played_dir / "g" / "3.0" / "music.ogg";
  for (int i = 0; i < 500 && store->filling(music); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_if_any(music), "site:/api/hosted-version/g/3.0/music.ogg");
  std::size_t ranged_requests = 0, fills = 0;
  for (const auto& r : site.requests()) {
    if (r.path != "/api/hosted-version/g/3.0/music.ogg") continue;
    (r.header("Range") ? ranged_requests : fills)++;
  }
  EXPECT_EQ(ranged_requests, 1u);
  EXPECT_EQ(fills, 1u);

  request("POST", "/g/g/3.0/save.json");
  EXPECT_FALSE(fs::exists(played_dir / "g" / "3.0" / "save.json"));
  // Now served from the store, also when the site is gone.
  site.stop();
  EXPECT_EQ(request("GET", "/g/g/3.0/js/app.js").body, "site:/api/hosted-version/g/3.0/js/app.js");
  auto gone = request("GET", "/g/g/3.0/never.js");
  EXPECT_EQ(gone.status, 503);
}

// A site that ignores Range sends the whole file to a ranged read: that
// answer is kept in the played store (no second fetch for a fill), and the
// read gets only the range it asked for, as from a file on disk; later reads
// come from the store.
TEST_F(Routing, PlayedFromASiteThatIgnoresRanges) {
  const std::string small = "0123456789", large(200 * 1024, 'L');
  for (const auto& [name, body] : {std::pair{std::string("small.bin"), small}, std::pair{std::string("large.bin"), large}}) {
    SCOPED_TRACE(name);
    Answer whole{200, {{"Content-Type", "application/octet-stream"}}, body};
    whole.as_written = true;
    site.answer("/api/hosted-version/g/4.0/" + name, whole);
    struct Case {
      std::string range;
      int status;
      std::string content_range;
      std::string bytes;
    };
    const std::string n = std::to_string(body.size());
    const Case cases[] = {
        {"bytes=2-4", 206, "bytes 2-4/" + n, body.substr(2, 3)},    // the site's answer
        {"bytes=5-", 206, "bytes 5-" + std::to_string(body.size() - 1) + "/" + n, body.substr(5)},  // the store's
        {"bytes=" + n + "-", 416, "bytes */" + n, ""},
    };
    for (const auto& c : cases) {
      auto r = request("GET", "/g/g/4.0/" + name, {{"Range", c.range}});
      EXPECT_EQ(r.status, c.status) << c.range;
      EXPECT_EQ(routing_header(r, "Content-Range"), c.content_range) << c.range;
      auto bytes = r.body_bytes();
      EXPECT_EQ(bytes ? *bytes : "<unreadable>", c.bytes) << c.range;
    }
    EXPECT_EQ(read_if_any(played_dir / "g" / "4.0" / name), body);
    EXPECT_EQ(site.count("/api/hosted-version/g/4.0/" + name), 1u);
  }
}

// A decoded path must name exactly the file that was checked: a NUL ends the
// name for the system (the file opened would not be the path checked, while
// the media type comes from the whole text), and bytes that are not UTF-8
// all decode to U+FFFD (%ff.bin and %fe.bin would share one played file).
// Such paths name no local file and are forwarded, and nothing is stored.
TEST_F(Routing, HostileNamesNeverReachAnotherFile) {
  write_with_folders(hub / "sub" / "file.js", "hub script");
  write_with_folders(games_root / "mygame" / "1.0" / "data.json", R"({"saved":1})");
  const std::string fffd = "\xEF\xBF\xBD";
  write_with_folders(played_dir / "g" / "2.0" / (fffd + ".bin"), "kept for %EF%BF%BD");

  struct Case {
    std::string path;
    std::string range;  // empty: none
    std::string body;
    std::string type;
  };
  const std::string forwarded = "text/plain";
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"/sub/file.js%00.html", "", "site:/api/hosted/sub/file.js%00.html", forwarded},
      {"/app.js%00.html", "", "<hub>", html},  // one segment: a route of the Hub
      {"/index.html%00.png", "", "<hub>", html},
      {"/mygame/data.json%00.html", "", "site:/api/hosted/mygame/data.json%00.html", forwarded},
      {"/g/mygame/1.0/data.json%00.html", "", "site:/api/hosted-version/mygame/1.0/data.json%00.html", forwarded},
      {"/g/g/2.0/main.js%00.png", "", "site:/api/hosted-version/g/2.0/main.js%00.png", forwarded},
      {"/g/g/2.0/main.js%00.png", "bytes=0-3", "site", forwarded},
      {"/g/g/2.0/%ff.bin", "", "site:/api/hosted-version/g/2.0/%ff.bin", forwarded},
      {"/g/g/2.0/%ff.bin", "bytes=0-3", "site", forwarded},
      {"/g/g/2.0/%EF%BF%BD.bin", "", "kept for %EF%BF%BD", "application/octet-stream"},
      // Whole answers for a version not in the store yet.
      {"/g/pgame/1.1/y.bin%00zz", "", "site:/api/hosted-version/pgame/1.1/y.bin%00zz", forwarded},
      {"/g/pgame/1.1/y.bin%00zz", "bytes=0-3", "site", forwarded},
      {"/g/pgame/1.1/%ff.bin", "", "site:/api/hosted-version/pgame/1.1/%ff.bin", forwarded},
      {"/g/pgame/1.1/%fe.bin", "", "site:/api/hosted-version/pgame/1.1/%fe.bin", forwarded},
      {"/g/pgame/1.1/%c3.bin", "bytes=0-3", "site", forwarded},
      {"/g/pgame/1.1/y.bin", "", "site:/api/hosted-version/pgame/1.1/y.bin", forwarded},
  };
  for (const auto& c : cases) {
    platform::Headers headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto r = request("GET", c.path, headers);
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.range;
    EXPECT_EQ(routing_header(r, "Content-Type"), c.type) << c.path << " " << c.range;
  }
  // The site was asked for every hostile path, and nothing but the plain
  // y.bin went into the store (no background fill for the ranged reads).
  fs::path lossy = played_dir / "pgame" / "1.1" / (fffd + ".bin");
  for (int i = 0; i < 500 && store->filling(lossy); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(site.count("/api/hosted-version/pgame/1.1/y.bin"), 1u);
  std::set<std::string> stored;
  for (const auto& e : fs::recursive_directory_iterator(played_dir)) {
    if (e.is_regular_file()) stored.insert(fs::relative(e.path(), played_dir).string());
  }
  EXPECT_EQ(stored, (std::set<std::string>{"g/2.0/main.js", "g/2.0/" + fffd + ".bin", "pgame/1.1/y.bin"}));
  EXPECT_EQ(read_if_any(played_dir / "pgame" / "1.1" / "y.bin"), "site:/api/hosted-version/pgame/1.1/y.bin");
}

TEST_F(Routing, SchemeHandlerAnswersConcurrently) {
  app.register_scheme("zephrin", protocol::scheme_handler(app));
  Answer slow{200, {}, "slow"};
  slow.delay = std::chrono::milliseconds(2000);
  site.answer("/api/slow", slow);
  auto waiting = app.request("zephrin", {"GET", "zephrin://localhost/api/slow", {}, ""});
  auto quick = app.request("zephrin", {"GET", "zephrin://localhost/app.js", {}, ""});
  ASSERT_EQ(quick.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
  EXPECT_EQ(quick.get().body, "hub js");
  EXPECT_EQ(waiting.get().body, "slow");
}

}  // namespace
