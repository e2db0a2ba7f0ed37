/*
 * Checks a disk store of game files, laid out as id, version and path under the cache folder,
 * against a real temporary folder. The tests plant files in that layout and ask the store about
 * them, or write through the free function keep. For downloads, fill starts a fetch from a local
 * test service in the background, so a test must wait until the store is no longer filling a path
 * before it looks at the result. Bad names, incomplete answers and failed replacements must leave
 * nothing behind.
 */
#include "library/played.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/body_file.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Answer;

using test_support::read_if_any;
using test_support::write_with_folders;

// The order of the members matters: app is built on the folder of tmp, and store is loaded from
// app. They are destroyed in reverse, so the store's own reference goes before the app and the
// folder it works in.
struct PlayedTest : ::testing::Test {
  test_support::TempDir tmp;
  platform::memory::MemoryApp app{tmp.path()};
  std::shared_ptr<played::Played> store = *played::Played::load(app);
  fs::path dir = tmp.path() / "cache" / "played";

  // Polls up to 500 times with 10 ms between, so a stuck fetch fails after about five seconds
  // instead of hanging the run. The ASSERT only leaves this helper; after a timeout the calling
  // test still goes on to its next line.
  void wait_idle(const fs::path& kept) {
    for (int i = 0; i < 500 && store->filling(kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(store->filling(kept));
  }
};

TEST_F(PlayedTest, DirIsInTheCacheAndNotCreated) {
  EXPECT_EQ(store->dir(), dir);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(PlayedTest, FilePathsTable) {
  write_with_folders(dir / "g" / "1.0" / "main.js", "m");
  write_with_folders(dir / "g" / "1.0" / "a" / "b.png", "b");
  write_with_folders(dir / "g" / "1.0" / ".hidden", "h");
  write_with_folders(dir / "g" / "1.0" / "a" / ".x", "x");
  fs::create_directories(dir / "g" / "1.0" / "folder");
  struct Case {
    std::string id, version, path;
    bool found;
  };
  // The two names with a NUL pass their length, 12 for main.js plus NUL plus .png, because a plain
  // literal would end at the NUL and name a file that exists.
  const Case cases[] = {
      {"g", "1.0", "main.js", true},  {"g", "1.0", "a/b.png", true},  {"g", "1.0", "a//b.png", false},
      {"g", "1.0", "a/", false},      {"g", "1.0", ".hidden", false}, {"g", "1.0", "a/.x", false},
      {"g", "1.0", "../1.0/main.js", false}, {"g", "1.0", "/main.js", false}, {"g", "1.0", "", false},
      {"g", "1.0", "folder", false},  {"g", "1.0", "missing.js", false}, {"G", "1.0", "main.js", false},
      {"-g", "1.0", "main.js", false}, {"g", "..", "main.js", false}, {"g", "1 0", "main.js", false},
      {"g", "1.0", "a/./b.png", false}, {"g", "1.0", "a\\b.png", false},
      {"g", "1.0", std::string("main.js\0.png", 12), false}, {"g", "1.0", std::string("a/b.png\0", 8), false},
      {"g", ".download", "main.js", false}, {"g", "install.json", "main.js", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->file(c.id, c.version, c.path).has_value(), c.found) << c.id << " " << c.version << " " << c.path;
    if (!c.found) {
      // A name refused for reading must be refused for writing too. The two exceptions, missing.js
      // and folder, are well-formed and only have no file behind them. A bad version accepted here
      // would also do harm: keep_path would drop 1.0 for it, and the lookup after the loop would
      // fail.
      EXPECT_FALSE(store->keep_path(c.id, c.version, c.path) && c.path != "missing.js" && c.path != "folder") << c.path;
    }
  }
  EXPECT_EQ(store->file("g", "1.0", "a/b.png"), dir / "g" / "1.0" / "a" / "b.png");
}

TEST_F(PlayedTest, KeepPathReplacesOtherVersions) {
  write_with_folders(dir / "g" / "1.0" / "main.js", "old");
  write_with_folders(dir / "other" / "2" / "x.js", "x");
  // An existing version folder changes nothing.
  EXPECT_EQ(store->keep_path("g", "1.0", "main.js"), dir / "g" / "1.0" / "main.js");
  EXPECT_EQ(read_if_any(dir / "g" / "1.0" / "main.js"), "old");
  // A new version drops the old one at once, fetched or not.
  EXPECT_EQ(store->keep_path("g", "1.1", "sub/main.js"), dir / "g" / "1.1" / "sub" / "main.js");
  EXPECT_FALSE(fs::exists(dir / "g" / "1.0"));
  EXPECT_TRUE(fs::is_directory(dir / "g" / "1.1"));
  // keep_path makes the version folder only. Deeper folders wait for keep, which creates the
  // parents of its target when there are bytes to write.
  EXPECT_FALSE(fs::exists(dir / "g" / "1.1" / "sub"));
  EXPECT_TRUE(fs::exists(dir / "other" / "2" / "x.js"));
}

TEST_F(PlayedTest, HasAndForget) {
  EXPECT_FALSE(store->has("g", "1.0"));
  fs::create_directories(dir / "g" / "1.0");
  // An empty version folder does not count as having the game, since keep_path makes one before
  // anything is fetched.
  EXPECT_FALSE(store->has("g", "1.0"));
  // One entry of any kind is enough, even an empty dot file that file() would refuse to hand out.
  write_with_folders(dir / "g" / "1.0" / ".anything", "");
  EXPECT_TRUE(store->has("g", "1.0"));
  EXPECT_FALSE(store->has("G", "1.0"));
  EXPECT_EQ(store->version_dir("g", "1.0"), dir / "g" / "1.0");
  EXPECT_EQ(store->version_dir("g", "."), std::nullopt);
  // Joined to the store's folder, this id leads back to that folder itself, so without a name
  // check it would delete every game.
  store->forget("../played");
  EXPECT_TRUE(store->has("g", "1.0"));
  store->forget("g");
  EXPECT_FALSE(fs::exists(dir / "g"));
  EXPECT_TRUE(fs::exists(dir));
}

TEST_F(PlayedTest, KeepWritesThroughATemporaryFile) {
  fs::path target = dir / "k" / "1" / "deep" / "f.bin";
  played::keep(target, "first");
  EXPECT_EQ(read_if_any(target), "first");
  played::keep(target, "second");
  EXPECT_EQ(read_if_any(target), "second");
  // A target that cannot be replaced (a folder) stays, and no temporary file is left.
  fs::create_directories(dir / "k" / "1" / "blocked");
  played::keep(dir / "k" / "1" / "blocked", "x");
  EXPECT_TRUE(fs::is_directory(dir / "k" / "1" / "blocked"));
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The file kept here ends in .bin and the folders have no extension, so a leftover temporary
    // file shows up by its extension.
    EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".bin") << entry.path();
  }
  // A bare name has an empty parent path. Nothing may be written, or the file would land in the
  // working directory.
  played::keep("no-parent", "x");
  EXPECT_FALSE(fs::exists("no-parent"));
}

// A large body held in an unnamed file becomes the kept file itself: no
// copy (the same file, its space counted once), permissions as any file
// written, and the body still reads as before.
TEST_F(PlayedTest, KeepNamesABodyFileWithoutACopy) {
  // The body is created in the store's own folder, thus on the same file system; a file can't be
  // given a name on another one.
  auto body = core::BodyFile::create(dir);
  ASSERT_TRUE(body);
  const std::string bytes(300 * 1024, 'b');
  ASSERT_TRUE((*body)->append(bytes));
  fs::path target = dir / "k" / "1" / "big.bin";
  // Puts a file at the target first, because naming the body must also work when the name is
  // already taken.
  played::keep(target, "older copy");
  played::keep(target, **body);
  EXPECT_EQ(read_if_any(target), bytes);
  struct stat kept {};
  ASSERT_EQ(::stat(target.c_str(), &kept), 0);
  int fd = (*body)->open_for_reading();
  ASSERT_GE(fd, 0);
  struct stat held {};
  ASSERT_EQ(::fstat(fd, &held), 0);
  ::close(fd);
  // Equal bytes would also pass for a copy; only the same inode number shows that both are one
  // file.
  EXPECT_EQ(kept.st_ino, held.st_ino);
  // The mask can only be read by setting it, so it is set and put back at once. With a mask of 022
  // the kept file must have mode 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(kept.st_mode & 0777, 0666 & ~mask);
  body->reset();
  EXPECT_EQ(read_if_any(target), bytes);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".bin") << entry.path();
  }
}

TEST_F(PlayedTest, ClearCommand) {
  app.manage(store);
  dispatch::Args args(core::Json::object(), "played_clear");
  EXPECT_EQ(*played::played_clear(app, args), core::Json(nullptr));  // no store yet
  write_with_folders(dir / "g" / "1" / "a.js", "a");
  // A neighbour of the store's folder in the same cache, which clearing must leave alone.
  write_with_folders(tmp.path() / "cache" / "kept" / "_api_hosted-files_x", "k");
  EXPECT_EQ(*played::played_clear(app, args), core::Json(nullptr));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(tmp.path() / "cache" / "kept" / "_api_hosted-files_x"));
  // The store object stays usable after a clear: the next keep_path makes the folders again.
  EXPECT_TRUE(store->keep_path("g", "1", "a.js"));
  EXPECT_TRUE(fs::is_directory(dir / "g" / "1"));
}

TEST_F(PlayedTest, FillStoresOnlyWholeAnswers) {
  test_support::TestService s;
  app.manage(remote::Remote::create(app, s.base(), ""));
  // Declares 100 bytes but sends 90, so the body ends early under a status of 200.
  Answer shortened{200, {}, std::string(90, 's')};
  shortened.declared_length = 100;
  Answer chunked{200, {}, "chunky"};
  chunked.chunked = true;
  struct Case {
    std::string file;
    Answer answer;
    std::optional<std::string> stored;
  };
  // Only a 200 with a complete, non-empty body is stored. A chunked answer declares no length but
  // marks its own end, so it counts as complete; a 206 is a success that holds just part of the
  // file.
  const Case cases[] = {
      {"ok.js", Answer{200, {}, "0123456789"}, "0123456789"},
      {"chunked.js", chunked, "chunky"},
      {"empty.js", Answer{200, {}, ""}, std::nullopt},
      {"short.js", shortened, std::nullopt},
      {"missing.js", Answer{404, {}, "no"}, std::nullopt},
      {"broken.js", Answer{500, {}, "err"}, std::nullopt},
      {"moved.js", Answer{302, {{"Location", "/x"}}, "moved"}, std::nullopt},
      {"partial.js", Answer{206, {{"Content-Range", "bytes 0-1/10"}}, "01"}, std::nullopt},
  };
  for (const auto& c : cases) {
    s.answer("/api/hosted-version/g/1/" + c.file, c.answer);
    store->fill(app, "g", "1", c.file, s.base() + "/api/hosted-version/g/1/" + c.file);
    fs::path kept = dir / "g" / "1" / c.file;
    wait_idle(kept);
    EXPECT_EQ(read_if_any(kept), c.stored) << c.file;
  }
  for (const auto& r : s.requests()) {
    // The fetch must ask for the whole file, as a partial answer would not be stored.
    EXPECT_EQ(r.header("Range"), std::nullopt);
    EXPECT_EQ(r.header("User-Agent"), "Zephrin-Desktop/0.4.0");
  }
}

TEST_F(PlayedTest, OneFetchPerFileAtATime) {
  test_support::TestService s;
  app.manage(remote::Remote::create(app, s.base(), ""));
  Answer slow{500, {}, "busy"};
  // The delay keeps the first fetch open while the second fill and the check of filling run.
  slow.delay = std::chrono::milliseconds(300);
  s.answer("/f/a.js", slow);
  fs::path kept = dir / "g" / "1" / "a.js";
  store->fill(app, "g", "1", "a.js", s.base() + "/f/a.js");
  store->fill(app, "g", "1", "a.js", s.base() + "/f/a.js");
  EXPECT_TRUE(store->filling(kept));
  wait_idle(kept);
  EXPECT_EQ(s.count("/f/a.js"), 1u);
  EXPECT_FALSE(fs::exists(kept));
  // Nothing stored: the next request starts another fetch, which stores it.
  s.answer("/f/a.js", Answer{200, {}, "whole"});
  store->fill(app, "g", "1", "a.js", s.base() + "/f/a.js");
  wait_idle(kept);
  EXPECT_EQ(s.count("/f/a.js"), 2u);
  EXPECT_EQ(read_if_any(kept), "whole");
  // Refused names start nothing.
  store->fill(app, "g", "1", "../a.js", s.base() + "/f/a.js");
  store->fill(app, "G", "1", "a.js", s.base() + "/f/a.js");
  // A refused fill has no end to wait for, so a stray request gets 50 ms to reach the service
  // before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.count("/f/a.js"), 2u);
}

TEST_F(PlayedTest, FillWithoutAnAnswerStoresNothing) {
  app.manage(remote::Remote::create(app, test_support::TestService::unreachable_base(), ""));
  fs::path kept = dir / "g" / "1" / "a.js";
  store->fill(app, "g", "1", "a.js", test_support::TestService::unreachable_base() + "/a.js");
  wait_idle(kept);
  EXPECT_FALSE(fs::exists(kept));
  // The version folder is there even though the fetch failed, because fill settles the target path
  // before any answer arrives.
  EXPECT_TRUE(fs::is_directory(dir / "g" / "1"));
}

}  // namespace
