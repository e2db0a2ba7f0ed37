// Forwarding to the remote site and the kept copies for offline use.
#include "protocol/forward.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "core/http.hpp"
#include "protocol/from_disk.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/raw_site.hpp"
#include "support/scheme_answer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::TestService;

// Gives nothing when the file can't be opened, which tells a copy that was never stored from an
// empty one.
std::optional<std::string> read_kept(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary folder comes first because the app and the kept path are built from it; members
// are destroyed in reverse order, so it also outlives the app and the site.
struct Forward : ::testing::Test {
  test_support::TempDir tmp;
  platform::memory::MemoryApp app{tmp.path()};
  std::unique_ptr<TestService> site = std::make_unique<TestService>();
  fs::path kept_dir = tmp.path() / "cache" / "kept";

  // The app finds the site through the Remote it manages. Tests that need another address manage a
  // new one, which takes the place of this one.
  void SetUp() override { app.manage(remote::Remote::create(app, site->base(), "")); }
  // The site goes away: later requests find nothing listening.
  void go_offline() {
    // Stopping the site alone would leave the app with its address; the new Remote points where no
    // connection succeeds. The kept folder is not touched, so a later GET can still be answered
    // from it.
    site->stop();
    app.manage(remote::Remote::create(app, TestService::unreachable_base(), ""));
  }
  // The uri is what the page asked for and supplies the query; path is where the site is asked and
  // what a kept copy is named after. They differ when a page address is mapped to another one at
  // the site. Without a kept file given, the path decides whether and where the answer is stored.
  protocol::Response send(const std::string& method, const std::string& uri, const std::string& path,
                          platform::Headers headers = {}, std::string body = {},
                          std::optional<fs::path> kept = std::nullopt) {
    protocol::Request r{method, "zephrin://localhost" + uri, std::move(headers), std::move(body)};
    // forward gives its answer to a responder instead of returning it; answer_of turns that into a
    // value the tests can compare.
    return test_support::answer_of(
        [&](platform::SchemeResponder respond) { protocol::forward(kept, app, r, path, respond); });
  }
};

TEST(KeptName, Table) {
  struct Case {
    std::string path, name;
  };
  // Letters, digits, dots, hyphens and underscores stay, and another character becomes one
  // underscore, counted by character and not by byte: é, the slash and the euro sign are six bytes
  // in UTF-8 but give three underscores, the last written as \x5f. Percent escapes are not
  // decoded, so "x%20y" gives "x_20y".
  const Case cases[] = {
      {"/api/hosted-files/abc/1.2/assets/x%20y.png", "_api_hosted-files_abc_1.2_assets_x_20y.png"},
      {"/api/hosted-notes/g/1.0", "_api_hosted-notes_g_1.0"},
      {"/api/hosted-files/caf\xc3\xa9/\xe2\x82\xac.js", "_api_hosted-files_caf__\x5f.js"},
      {"/api/hosted-files/a_b", "_api_hosted-files_a_b"},
      {"/api/hosted-files/A~b+c", "_api_hosted-files_A_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::kept_name(c.path), c.name) << c.path;
}

TEST_F(Forward, KeptPathTable) {
  struct Case {
    std::string path;
    bool kept;
  };
  // The prefix must match in full, with its case and its closing slash. Two dots in a row rule a
  // path out even inside a name, as in "a..b". "/api/hosted-version/" has no kept file of its own;
  // a caller has to give one.
  const Case cases[] = {
      {"/api/hosted-files/a/1/x.js", true}, {"/api/hosted-notes/g/1.0", true}, {"/api/hosted-files/", true},
      {"/api/hosted-file/a", false},        {"/api/hosted/a/x.js", false},     {"/api/hosted-files/a/../x", false},
      {"/api/hosted-files/a..b", false},    {"/API/hosted-files/a", false},    {"/api/hosted-version/g/1/a", false},
  };
  for (const auto& c : cases) {
    auto kept = protocol::kept_path(app, c.path);
    EXPECT_EQ(kept.has_value(), c.kept) << c.path;
    if (kept) {
      EXPECT_EQ(*kept, kept_dir / protocol::kept_name(c.path));
    }
  }
}

TEST_F(Forward, ALargeKeptCopyIsServedOfflineFromPageAlignedMemory) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Nine bytes past 2 MiB, so the last page is only partly filled and a length rounded to whole
  // pages would show.
  std::string bytes(2 * 1024 * 1024 + 9, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  fs::create_directories(kept_dir);
  // Written by hand under the name kept_name gives, so the copy is served although the site never
  // answered for it in this run. The stream closes with the statement, before the request.
  std::ofstream(kept_dir / "_api_hosted-files_a_1_big.wasm", std::ios::binary) << bytes;
  go_offline();
  auto r = send("GET", "/api/hosted-files/a/1/big.wasm", "/api/hosted-files/a/1/big.wasm");
  EXPECT_EQ(r.status, 200);
  auto got = r.body_bytes();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a failure doesn't print two megabytes twice.
  EXPECT_TRUE(*got == bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.body_view().data()) % page, 0u);
  // Guards the test itself: if the bound rose above this body's size, the alignment checked above
  // would no longer be promised.
  EXPECT_GE(r.body_view().size(), protocol::kPageAlignedFrom);
}

TEST_F(Forward, KeptCopyServedOffline) {
  site->answer("/api/hosted-files/a/1/x.js", Answer{200, {{"Content-Type", "text/plain"}, {"ETag", "\"e1\""}}, "0123456789"});
  auto online = send("GET", "/api/hosted-files/a/1/x.js", "/api/hosted-files/a/1/x.js");
  EXPECT_EQ(online.status, 200);
  EXPECT_EQ(online.body, "0123456789");
  EXPECT_EQ(read_kept(kept_dir / "_api_hosted-files_a_1_x.js"), "0123456789");

  // 304 passes through and leaves the stored copy alone.
  site->answer("/api/hosted-files/a/1/x.js", Answer{304, {{"ETag", "\"e1\""}}, ""});
  auto same = send("GET", "/api/hosted-files/a/1/x.js", "/api/hosted-files/a/1/x.js", {{"If-None-Match", "\"e1\""}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(site->requests().back().header("If-None-Match"), "\"e1\"");
  // A 304 has no body, so storing it would replace the good copy with an empty one.
  EXPECT_EQ(read_kept(kept_dir / "_api_hosted-files_a_1_x.js"), "0123456789");

  go_offline();
  // The copy is found although this address has a query, because its name comes from the path
  // alone.
  auto offline = send("GET", "/api/hosted-files/a/1/x.js?v=2", "/api/hosted-files/a/1/x.js");
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, "0123456789");
  // The copy holds the bytes and not the site's headers: the text/plain and the ETag from the
  // online answer are gone, and the type now fits the .js ending.
  EXPECT_EQ(offline.headers, (platform::Headers{{"Content-Type", "text/javascript; charset=utf-8"},
                                                {"Cache-Control", "no-cache"}}));
  // Another method never uses the copy.
  auto post = send("POST", "/api/hosted-files/a/1/x.js", "/api/hosted-files/a/1/x.js", {}, "x");
  EXPECT_EQ(post.status, 503);
  // A path that may be kept but has no copy gets the same 503 as a method that can't use one.
  auto missing = send("GET", "/api/hosted-files/b", "/api/hosted-files/b");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, R"({"error":"offline","message":"Zephrin can't reach the site."})");
  // The count holds with a plain apostrophe of one byte; a curly one takes three in UTF-8 and
  // would make 63.
  EXPECT_EQ(missing.body.size(), 61u);
  EXPECT_EQ(missing.headers, (platform::Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}}));
}

TEST_F(Forward, WhatIsStored) {
  // Declares 100 bytes and sends 90, so the end of the connection comes before the end of the
  // body.
  Answer shortened{200, {}, std::string(90, 's')};
  shortened.declared_length = 100;
  // Has no declared length; its last chunk marks it as complete, which is enough for it to be
  // stored.
  Answer chunked{200, {}, "chunked body"};
  chunked.chunked = true;
  struct Case {
    std::string method, path;
    Answer answer;
    bool stored;
  };
  // An answer is stored when the method is GET, the status is exactly 200, the body is not empty
  // and came whole, and the path may be kept. The cases that are not stored each break one of
  // these; a 201 is refused like a 404.
  const Case cases[] = {
      {"GET", "/api/hosted-notes/g/1.0", Answer{200, {}, "{}"}, true},
      {"GET", "/api/hosted-files/chunked", chunked, true},
      {"POST", "/api/hosted-notes/g/2.0", Answer{200, {}, "{}"}, false},
      {"GET", "/api/hosted-files/empty", Answer{200, {}, ""}, false},
      {"GET", "/api/hosted-files/gone", Answer{404, {}, "no"}, false},
      {"GET", "/api/hosted-files/created", Answer{201, {}, "made"}, false},
      {"GET", "/api/hosted-files/short", shortened, false},
      {"GET", "/api/hosted-files/a/../b", Answer{200, {}, "dots"}, false},
      {"GET", "/api/other/x", Answer{200, {}, "x"}, false},
      {"GET", "/api/hosted/g/x.js", Answer{200, {}, "x"}, false},
  };
  // The URL's dot segments are resolved on the way out.
  site->answer("/api/hosted-files/b", Answer{200, {}, "dots"});
  for (const auto& c : cases) {
    site->answer(c.path, c.answer);
    auto r = send(c.method, c.path, c.path, {}, c.method == "POST" ? "b" : "");
    // The shortened answer also shows 200 here, so the status alone does not reveal a failed
    // request; the failure field does, as checked after the loop.
    EXPECT_EQ(r.status, c.answer.status) << c.path;
    EXPECT_EQ(fs::exists(kept_dir / protocol::kept_name(c.path)), c.stored) << c.path;
  }
  // A short body is no answer: the page's request fails.
  auto cut = send("GET", "/api/hosted-files/short", "/api/hosted-files/short");
  EXPECT_TRUE(cut.failure);
  EXPECT_EQ(cut.body, "");
}

// A body that breaks off is not delivered as a success with whatever came
// (or nothing): the request fails, and nothing is stored. The same path
// answered whole afterwards is delivered and stored.
TEST_F(Forward, BrokenBodiesFailTheRequest) {
  using End = test_support::RawSite::End;
  // Sends the given bytes as they are, which makes answers possible that break the rules of HTTP.
  test_support::RawSite raw;
  app.manage(remote::Remote::create(app, raw.base(), ""));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n";
  // Promises 100 bytes and brings 10.
  const std::string declared = head + "Content-Length: 100\r\n\r\n" + std::string(10, 'a');
  // One complete chunk of 5 bytes without the zero-length chunk that must end the body. Nothing is
  // missing inside the chunk, so only the absent end shows that the body broke off.
  const std::string chunks = head + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n";
  struct Case {
    std::string name, bytes;
    End end;
  };
  const Case cases[] = {
      {"a body shorter than its Content-Length", declared, End::Close},
      {"a reset in the middle of the body", declared, End::Reset},
      {"chunks that stop before the last one", chunks, End::Close},
      {"a reset between chunks", chunks, End::Reset},
  };
  const std::string path = "/api/hosted-files/g/1/loader.js";
  const fs::path kept = kept_dir / protocol::kept_name(path);
  // The cases share one path, so a file stored by one of them would also fail the check in those
  // after it.
  for (const auto& c : cases) {
    raw.answer(c.bytes, c.end);
    auto r = send("GET", path, path);
    EXPECT_TRUE(r.failure) << c.name << ": answered " << r.status << " with " << r.body.size() << " bytes";
    // The bytes that did arrive, 10 or 5, are dropped and not handed over along with the failure.
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_FALSE(r.body_file) << c.name;
    EXPECT_FALSE(fs::exists(kept)) << c.name;
  }
  // Comes last, since the copy it stores would break the checks above that no file exists. It also
  // shows that the earlier failures leave nothing behind that blocks the path.
  raw.answer(head + "Content-Length: 5\r\n\r\nwhole", End::Close);
  auto whole = send("GET", path, path);
  EXPECT_FALSE(whole.failure);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "whole");
  EXPECT_EQ(read_kept(kept), "whole");
}

// Bodies past what is held in memory come in a file, byte for byte, and
// are stored from it; small ones stay in memory.
TEST_F(Forward, LargeAnswersComeWholeFromAFile) {
  std::string large(3 * 1024 * 1024 + 17, '\0');
  std::uint32_t x = 7;
  // A fixed starting value gives the same bytes in each run. The multiplication wraps at 32 bits,
  // and the top byte is taken because the low bits of such a sequence repeat after a few steps.
  for (char& c : large) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The service sends chunks of 7 bytes: a smaller body keeps it quick.
  const std::string medium = large.substr(0, 5 * core::http::kCollectedInMemory + 1);
  Answer chunked{200, {}, medium};
  chunked.chunked = true;
  site->answer("/api/hosted-files/large.bin", Answer{200, {}, large});
  site->answer("/api/hosted-files/chunked.bin", chunked);
  // Exactly at the bound, which still counts as small; the checks below expect it in memory.
  site->answer("/api/hosted-files/small.bin", Answer{200, {}, std::string(core::http::kCollectedInMemory, 's')});
  const std::pair<std::string, const std::string*> bodies[] = {{"/api/hosted-files/large.bin", &large},
                                                                {"/api/hosted-files/chunked.bin", &medium}};
  for (const auto& [path, body] : bodies) {
    auto r = send("GET", path, path);
    ASSERT_FALSE(r.failure) << path;
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.body_file) << path;
    // The bytes are in one place only: with a file, the body in memory stays empty, so a reader
    // has to go through body_bytes or look at the file.
    EXPECT_TRUE(r.body.empty());
    auto bytes = r.body_bytes();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(*bytes == *body) << path << ": " << bytes->size() << " bytes";
    // Read right after the answer, so the stored copy must be complete by the time send returns.
    EXPECT_TRUE(read_kept(kept_dir / protocol::kept_name(path)) == *body) << path;
  }
  auto small = send("GET", "/api/hosted-files/small.bin", "/api/hosted-files/small.bin");
  EXPECT_FALSE(small.body_file);
  EXPECT_EQ(small.body, std::string(core::http::kCollectedInMemory, 's'));
  // The file is no name in the cache folder.
  for (const auto& entry : fs::directory_iterator(tmp.path() / "cache")) {
    EXPECT_EQ(entry.path().filename(), "kept") << entry.path();
  }
}

TEST_F(Forward, GivenKeptPathIsUsedForGetOnly) {
  // The test creates none of the folders from "played" down, so storing has to make them.
  fs::path played = tmp.path() / "cache" / "played" / "g" / "1" / "main.js";
  site->answer("/api/hosted-version/g/1/main.js", Answer{200, {}, "main"});
  send("GET", "/g/g/1/main.js", "/api/hosted-version/g/1/main.js", {}, "", played);
  EXPECT_EQ(read_kept(played), "main");
  // Without this the copy from the GET would still be there and the check after the PUT would fail
  // for the wrong reason.
  fs::remove(played);
  // A kept file given by the caller doesn't lift the rule about methods: the answer to a PUT is
  // not stored.
  send("PUT", "/g/g/1/main.js", "/api/hosted-version/g/1/main.js", {}, "", played);
  EXPECT_FALSE(fs::exists(played));
}

TEST_F(Forward, RequestAsSent) {
  site->answer("/api/x", Answer{200, {}, "x"});
  send("GET", "/api/x?", "/api/x");
  send("GET", "/api/x?a=1&b=%20", "/api/x");
  send("GET", "/api/x", "/api/x");
  send("DELETE", "/api/x", "/api/x", {}, "gone");
  send("POST", "/api/x", "/api/x",
       {{"Accept", "application/json"},
        {"Accept", "text/html"},
        {"Cookie", "page=1"},
        {"User-Agent", "Page/1"},
        {"Origin", "zephrin://localhost"},
        {"Accept-Language", "de"},
        {"Content-Type", "application/json"},
        {"If-None-Match", "\"x\""},
        {"Authorization", "Bearer t"},
        {"Range", "bytes=0-1"},
        {"X-Other", "1"},
        {"If-None-Match", "\"second\""}},
       R"({"a":1})");
  // One value holds bytes outside ASCII and the other a control character, DEL.
  send("GET", "/api/x", "/api/x", {{"Authorization", "Bearer caf\xc3\xa9"}, {"Accept", "a\x7f"}});
  auto reqs = site->requests();
  // The site lists requests in the order they came, so the indexes below follow the calls above: 4
  // is the POST and 5 the GET with the odd header values.
  ASSERT_EQ(reqs.size(), 6u);
  // The query is passed on as written: a lone question mark stays, and %20 is neither decoded nor
  // escaped again.
  EXPECT_EQ(reqs[0].target, "/api/x?");
  EXPECT_EQ(reqs[1].target, "/api/x?a=1&b=%20");
  EXPECT_EQ(reqs[2].target, "/api/x");
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_EQ(reqs[3].body, "gone");
  const auto& post = reqs[4];
  EXPECT_EQ(post.body, R"({"a":1})");
  // Of a header sent twice the first value goes out, here and for If-None-Match, and the second is
  // dropped rather than joined on.
  EXPECT_EQ(post.header_values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(post.header("Accept-Language"), "de");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header_values("If-None-Match"), std::vector<std::string>{"\"x\""});
  EXPECT_EQ(post.header("Authorization"), "Bearer t");
  EXPECT_EQ(post.header("Range"), "bytes=0-1");
  // The page's cookies, origin and unlisted headers stay behind, and the app's own User-Agent
  // replaces the page's. Cookies for the site come from the jar, checked in the next test.
  EXPECT_EQ(post.header("Cookie"), std::nullopt);
  EXPECT_EQ(post.header("User-Agent"), "Zephrin-Desktop/0.4.0");
  EXPECT_EQ(post.header("Origin"), std::nullopt);
  EXPECT_EQ(post.header("X-Other"), std::nullopt);
  // A header whose value can't be sent is left out whole, not cut or escaped, and the request
  // still goes out without it.
  EXPECT_EQ(reqs[5].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[5].header("Accept"), std::nullopt);
}

TEST_F(Forward, AnswerAsReceived) {
  site->answer("/api/moved", Answer{302, {{"Location", "https://elsewhere.example/"}, {"Set-Cookie", "sid=1"}}, ""});
  site->answer("/api/all", Answer{206,
                                  {{"X-Private", "1"},
                                   {"Accept-Ranges", "bytes"},
                                   {"Content-Range", "bytes 0-1/10"},
                                   {"Content-Disposition", "attachment"},
                                   {"ETag", "\"e\""},
                                   {"Cache-Control", "max-age=60"},
                                   {"Content-Type", "application/json"},
                                   {"Set-Cookie", "sid=2"}},
                                  "ab"});
  site->answer("/api/bad", Answer{200, {{"ETag", "caf\xc3\xa9"}, {"Content-Type", "text/plain"}}, "b"});
  auto moved = send("GET", "/api/moved", "/api/moved");
  // The redirect reaches the page as a 302 with its Location and is not followed on the way.
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers, (platform::Headers{{"Location", "https://elsewhere.example/"}}));
  EXPECT_EQ(site->count("/"), 0u);
  auto all = send("GET", "/api/all", "/api/all");
  EXPECT_EQ(all.status, 206);
  EXPECT_EQ(all.body, "ab");
  // The headers come out in a fixed order and not in the one the site used, which matters because
  // the comparison is of ordered lists. X-Private and Set-Cookie are held back.
  EXPECT_EQ(all.headers, (platform::Headers{{"Content-Type", "application/json"},
                                            {"Cache-Control", "max-age=60"},
                                            {"ETag", "\"e\""},
                                            {"Content-Disposition", "attachment"},
                                            {"Content-Range", "bytes 0-1/10"},
                                            {"Accept-Ranges", "bytes"}}));
  // The ETag with bytes outside ASCII is dropped alone; the rest of the answer goes through.
  EXPECT_EQ(send("GET", "/api/bad", "/api/bad").headers, (platform::Headers{{"Content-Type", "text/plain"}}));
  // The session cookie came from the site's answers, not from the page.
  EXPECT_EQ(app.state<remote::Remote>()->jar().entries(), (std::map<std::string, std::string>{{"sid", "2"}}));
}

}  // namespace
