// Hub files and Hub routes of the zephrin scheme.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>

#include "platform/memory/memory_app.hpp"
#include "protocol/from_disk.hpp"
#include "protocol/handle.hpp"
#include "protocol/hub.hpp"
#include "support/scheme_answer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Checks how the Hub's own files are found, read and answered. The fixture writes a small Hub to a
// temporary folder and points ZEPHRIN_HUB_DIR at it; that variable belongs to the whole process,
// so it is set before each test and removed after it. Some tests call hub_dir and the reading
// functions directly, others send requests through handle(). The last ones go through
// scheme_handler and check which answers come on the calling thread and which come later, with
// handle() as the measure of what they should contain.
void write_hub_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string hub_header(const protocol::Response& r, const std::string& name) {
  return platform::header(r.headers, name).value_or("<none>");
}

struct HubRoutes : ::testing::Test {
  test_support::TempDir tmp;
  // Built from tmp, so it must stay declared after it.
  platform::memory::MemoryApp app{tmp.path() / "app"};
  fs::path hub = tmp.path() / "hub";

  void SetUp() override {
    ::setenv("ZEPHRIN_HUB_DIR", hub.c_str(), 1);
    write_hub_file(hub / "index.html", "<hub>");
    write_hub_file(hub / "app.js", "js();");
    write_hub_file(hub / "assets" / "logo.png", "PNG");
    write_hub_file(hub / "docs" / "index.html", "<docs>");
  }
  void TearDown() override { ::unsetenv("ZEPHRIN_HUB_DIR"); }

  // Calls handle() directly, with no scheme registered, and turns the answer passed to the
  // responder into a return value.
  protocol::Response get(const std::string& path, platform::Headers headers = {}) {
    protocol::Request r{"GET", "zephrin://localhost" + path, std::move(headers), ""};
    return test_support::answer_of([&](platform::SchemeResponder respond) { protocol::handle(app, r, respond); });
  }
};

TEST_F(HubRoutes, HubDirFromEnvironmentOrResources) {
  EXPECT_EQ(protocol::hub_dir(app), hub);
  ::setenv("ZEPHRIN_HUB_DIR", "", 1);
  // An empty variable counts as unset and leads to the app's resources, while the spaces below are
  // kept as part of the path.
  EXPECT_EQ(protocol::hub_dir(app), tmp.path() / "app" / "resources" / "hub");
  ::setenv("ZEPHRIN_HUB_DIR", " spaced ", 1);
  EXPECT_EQ(protocol::hub_dir(app), fs::path(" spaced "));
}

TEST_F(HubRoutes, LargeHubFilesArriveWholeInPageAlignedMemory) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t size : {std::size_t{protocol::kPageAlignedFrom}, std::size_t{3 * 1024 * 1024 + 7}}) {
    std::string bytes(size, '\0');
    // Bytes 4096 apart differ by 128, since 4096 * 7919 / 32 is 128 modulo 256, so a body shifted
    // by one such page does not match.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
    write_hub_file(hub / "bundle.js", bytes);
    auto r = get("/bundle.js");
    EXPECT_EQ(r.status, 200) << size;
    // The full list is compared: Hub files do not offer ranges, so there is no Accept-Ranges.
    EXPECT_EQ(r.headers, (platform::Headers{{"Content-Type", "text/javascript; charset=utf-8"},
                                            {"Cache-Control", "no-cache"}}));
    auto got = r.body_bytes();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == bytes) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.body_view().data()) % page, 0u) << size;
  }
}

TEST_F(HubRoutes, ReadUnder) {
  // A path of slashes alone names the folder itself, and a folder is answered with its index.html.
  auto index = protocol::read_under(hub, "///");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->first, "<hub>");
  EXPECT_EQ(index->second, "text/html; charset=utf-8");
  auto docs = protocol::read_under(hub, "/docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->first, "<docs>");
  // The first two would lead to files that exist, so they are refused for their dot segments and
  // not because nothing is there; /missing.js is refused for being absent.
  for (const char* refused : {"/../hub/index.html", "/./app.js", "/a\\b", "/missing.js", "/c:x"}) {
    EXPECT_FALSE(protocol::read_under(hub, refused)) << refused;
  }
}

TEST_F(HubRoutes, Table) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // Escapes are decoded (%61 is "a"), and the query and fragment are dropped before the file is
  // looked up. Paths such as /library name no file and get the root index with 200, so the page
  // itself can handle the route.
  const Case cases[] = {
      {"/", 200, "<hub>", "text/html; charset=utf-8"},
      {"", 200, "<hub>", "text/html; charset=utf-8"},
      {"/app.js", 200, "js();", "text/javascript; charset=utf-8"},
      {"/assets/logo.png", 200, "PNG", "image/png"},
      {"/%61pp.js", 200, "js();", "text/javascript; charset=utf-8"},
      {"/app.js?v=3#top", 200, "js();", "text/javascript; charset=utf-8"},
      {"/docs", 200, "<docs>", "text/html; charset=utf-8"},
      {"/docs/", 200, "<docs>", "text/html; charset=utf-8"},
      {"/library", 200, "<hub>", "text/html; charset=utf-8"},
      {"/app-settings", 200, "<hub>", "text/html; charset=utf-8"},
      {"/app-settings/", 200, "<hub>", "text/html; charset=utf-8"},
      {"/mygame/index.html", 200, "<hub>", "text/html; charset=utf-8"},
      {"//library/", 200, "<hub>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(hub_header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(hub_header(r, "Cache-Control"), "no-cache") << c.path;
    // Together with the two checks above, this rules out any further header.
    EXPECT_EQ(r.headers.size(), 2u) << c.path;
  }
}

TEST_F(HubRoutes, RangeIgnoredOnHubFiles) {
  for (const char* path : {"/app.js", "/library"}) {
    auto r = get(path, {{"Range", "bytes=0-1"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(hub_header(r, "Accept-Ranges"), "<none>") << path;
    EXPECT_EQ(hub_header(r, "Content-Range"), "<none>") << path;
  }
}

TEST_F(HubRoutes, HubMissing) {
  fs::remove(hub / "index.html");
  auto root = get("/");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "Not found");
  EXPECT_EQ(hub_header(root, "Content-Type"), "text/plain; charset=utf-8");
  // These routes need the root index although their own path names no file, so its absence is a
  // fault of the app, 500, and not a 404 as for the root.
  for (const char* path : {"/library", "/app-settings/", "/mygame/index.html"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "The Hub is missing from this app. Run `bun run stage` in apps/desktop.") << path;
    EXPECT_EQ(hub_header(r, "Content-Type"), "text/plain; charset=utf-8");
  }
  // Other files of the Hub are still served.
  EXPECT_EQ(get("/app.js").status, 200);
}

TEST_F(HubRoutes, SchemeHandlerAnswersFromATask) {
  app.register_scheme("zephrin", protocol::scheme_handler(app));
  auto r = app.request("zephrin", {"GET", "zephrin://localhost/app.js", {}, ""}).get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "js();");
}

// Small Hub files are answered before the handler returns, on its own thread;
// a larger file and every other route are answered later, from a task, and
// all answers are the ones handle() gives.
TEST_F(HubRoutes, SchemeHandlerAnswersSmallHubFilesAtOnce) {
  // The limit is inclusive: exactly kHubReadAtOnce bytes are answered at once, one byte more is
  // not.
  write_hub_file(hub / "at-limit.js", std::string(protocol::kHubReadAtOnce, 'a'));
  write_hub_file(hub / "past-limit.js", std::string(protocol::kHubReadAtOnce + 1, 'b'));
  auto handler = protocol::scheme_handler(app);
  struct Case {
    const char* path;
    bool at_once;
  };
  // A missing file and a refused path are left to the task as well, so the quick route only ever
  // answers with a file it has read.
  for (const Case& c : {Case{"/app.js", true}, Case{"/docs", true}, Case{"/at-limit.js", true},
                        Case{"/past-limit.js", false}, Case{"/nothing-here.js", false},
                        Case{"/api/app.js", false}, Case{"/../hub/app.js", false}}) {
    std::promise<std::pair<protocol::Response, bool>> answered;
    std::atomic<bool> returned{false};
    const auto caller = std::this_thread::get_id();
    platform::SchemeRequest r{"GET", std::string("zephrin://localhost") + c.path, {}, ""};
    handler(r, [&](protocol::Response response) {
      // Both conditions are needed: a task on another thread could answer before the handler
      // returns, and that must not count as at once.
      answered.set_value({std::move(response), !returned && std::this_thread::get_id() == caller});
    });
    returned = true;
    // Waits for the answer, which also keeps the locals captured by reference alive until the
    // callback has used them.
    auto [response, at_once] = answered.get_future().get();
    EXPECT_EQ(at_once, c.at_once) << c.path;
    protocol::Response expected = get(c.path);
    EXPECT_EQ(response.status, expected.status) << c.path;
    EXPECT_EQ(response.headers, expected.headers) << c.path;
    EXPECT_EQ(response.body_view(), expected.body_view()) << c.path;
  }
}

// A FIFO among the Hub's files never holds the asking thread.
TEST_F(HubRoutes, SmallReadsNeverWaitOnAPipe) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((hub / "pipe.js").c_str(), 0600), 0);
  EXPECT_FALSE(protocol::read_small_under(hub, "/pipe.js", protocol::kHubReadAtOnce));
  EXPECT_FALSE(protocol::read_small_under(hub, "/assets", protocol::kHubReadAtOnce));
  // The limit is inclusive here as well: the file's three bytes fit a limit of 3 and are refused
  // whole at 2, not cut.
  EXPECT_EQ(protocol::read_small_under(hub, "/assets/logo.png", 3)->first, "PNG");
  EXPECT_FALSE(protocol::read_small_under(hub, "/assets/logo.png", 2));
}

}  // namespace
