/*
 * Checks how installed game versions are recorded on disk, loaded, switched and served, using real
 * folders under a temporary directory. The fixture writes version folders and record files, then
 * load() reads them into a Games object, so whatever a load should find has to be on disk before
 * that call. After that, stage() brings in a new version and set_running() decides whether it
 * takes over at once or waits in pending.json, and the tests compare the object's answers with the
 * files left behind. The tests of serving, notes and sizes use the same kind of folders to pin
 * down which bytes a name may reach.
 */
#include "library/games.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "library/games_commands.hpp"
#include "library/package.hpp"
#include "library/size_of.hpp"
#include "library/switch_version.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using games::Games;
using games::Installed;
using test_support::read_bytes;
using test_support::write_bytes;

// The id doubles as the path and the version doubles as the dir, so record("g", "1.0") describes
// the folder g/1.0 under the root. Both are copied rather than moved because each is used twice;
// after a move the second use could find an emptied string.
Installed record(std::string id, std::string version, std::string entry = "dist/index.html",
                 std::optional<std::string> achievements = std::nullopt, std::vector<std::string> notes = {}) {
  return Installed{id, version, id, std::move(entry), std::move(achievements), version, std::move(notes)};
}

// Looks at the direct children of dir without descending. A set is returned because
// directory_iterator gives no promised order, and the tests compare whole listings to catch both
// missing and extra names.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

struct GamesTest : ::testing::Test {
  test_support::TempDir tmp;
  // Has to stay below tmp: members are initialized in the order they are declared, and this one is
  // built from tmp.path().
  fs::path root = tmp.path() / "games";

  // A version folder with the files of a small game.
  void version_folder(const std::string& id, const std::string& version) {
    // Creating the deepest folder also creates dist and the folders above it, which the two writes
    // below need.
    fs::create_directories(root / id / version / "dist/js");
    // The page carries its version, so a test can tell from the bytes alone which version was
    // served.
    write_bytes(root / id / version / "dist/index.html", "<p>" + version + "</p>");
    write_bytes(root / id / version / "dist/js/app.js", "app " + version);
  }
  // The folder, the file name and the record are independent of each other, so a test can write
  // either install.json or pending.json, or a record whose id differs from its folder.
  void record_file(const std::string& id, const std::string& file, const Installed& r) {
    fs::create_directories(root / id);
    write_bytes(root / id / file, core::pretty(games::to_json(r)));
  }
  std::shared_ptr<Games> load() {
    auto loaded = Games::load_root(root);
    // A non-fatal expectation, because the ASSERT macros of GoogleTest can't be used in a function
    // that returns a value.
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return *loaded;
  }
};

TEST_F(GamesTest, RecordFileFormat) {
  Installed r = record("g", "1.0", "dist/index.html", std::nullopt, {"", "en"});
  ASSERT_TRUE(games::write_installed(tmp.path() / "install.json", r));
  // The exact text pins the key order, the indentation by two spaces, a written null for absent
  // achievements and the lack of a final line break.
  EXPECT_EQ(read_bytes(tmp.path() / "install.json"),
            "{\n  \"id\": \"g\",\n  \"version\": \"1.0\",\n  \"path\": \"g\",\n  \"entry\": \"dist/index.html\",\n"
            "  \"achievements\": null,\n  \"dir\": \"1.0\",\n  \"notes\": [\n    \"\",\n    \"en\"\n  ]\n}");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"install.json"}) << "no temporary file is left";
  EXPECT_EQ(games::read_installed(tmp.path() / "install.json"), r);
}

TEST_F(GamesTest, RecordReading) {
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // Holds the required keys without braces, so that a case can append more members before closing
  // the object. The keys achievements and notes are left out because a record is usable without
  // them.
  const std::string base = R"("id":"g","version":"1.0","path":"g","entry":"dist/index.html","dir":"1.0")";
  const Case cases[] = {
      {"required keys only", "{" + base + "}", true},
      {"extra key", "{" + base + R"(,"size":12})", true},
      {"null achievements", "{" + base + R"(,"achievements":null})", true},
      {"trailing white space", "{" + base + "}\n \t", true},
      {"repeated key", "{" + base + R"(,"version":"1.0"})", false},
      {"repeated key in a nested object", "{" + base + R"(,"x":{"a":1,"a":2}})", false},
      {"trailing text", "{" + base + "} x", false},
      {"second object", "{" + base + "}{}", false},
      {"wrong type of a required key", R"({"id":"g","version":1,"path":"g","entry":"e","dir":"1"})", false},
      {"wrong type of achievements", "{" + base + R"(,"achievements":1})", false},
      {"notes not a list", "{" + base + R"(,"notes":"en"})", false},
      {"a note not a text", "{" + base + R"(,"notes":["en",1]})", false},
      {"dir missing", R"({"id":"g","version":"1.0","path":"g","entry":"e"})", false},
      {"not an object", "[1]", false},
      {"cut short", "{" + base, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(games::parse_installed(c.text).has_value(), c.usable) << c.what;
  auto defaults = games::parse_installed("{" + base + "}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->achievements, std::nullopt);
  EXPECT_TRUE(defaults->notes.empty());
}

TEST_F(GamesTest, LoadTakesInstallJson) {
  version_folder("g", "1.0");
  record_file("g", "install.json", record("g", "1.0", "dist/index.html", "a.json", {"en"}));
  auto games = load();
  EXPECT_EQ(games->installed("g"), record("g", "1.0", "dist/index.html", "a.json", {"en"}));
  EXPECT_EQ(games->running(), std::nullopt);
  EXPECT_EQ(games->ready("g"), std::nullopt);
}

TEST_F(GamesTest, LoadPrefersAUsablePendingRecordAndSwitchesToIt) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  // Neither this folder nor notes.txt is a version folder, so both have to survive the clean-up
  // that follows the switch.
  fs::create_directories(root / "g/.download");
  write_bytes(root / "g/notes.txt", "kept");
  record_file("g", "install.json", record("g", "1.0"));
  record_file("g", "pending.json", record("g", "2.0"));
  auto games = load();
  EXPECT_EQ(games->installed_version("g"), "2.0");
  EXPECT_EQ(games->ready("g"), std::nullopt);
  EXPECT_EQ(games::read_installed(root / "g/install.json"), record("g", "2.0"));
  // The switch has removed the replaced version's folder and pending.json, and touched nothing
  // else in the game's folder.
  EXPECT_EQ(names_in(root / "g"), (std::set<std::string>{"2.0", ".download", "install.json", "notes.txt"}));
}

TEST_F(GamesTest, LoadIgnoresAPendingRecordWithoutItsFolder) {
  version_folder("g", "1.0");
  record_file("g", "install.json", record("g", "1.0"));
  // There is no folder 2.0, so switching would leave install.json naming files that don't exist.
  // Load stays with 1.0 and leaves the pending record where it is.
  record_file("g", "pending.json", record("g", "2.0"));
  auto games = load();
  EXPECT_EQ(games->installed_version("g"), "1.0");
  EXPECT_TRUE(fs::exists(root / "g/pending.json"));
}

TEST_F(GamesTest, LoadSkipsDamagedRecordsAndKeepsTheirFiles) {
  struct Case {
    const char* folder;
    std::string install;
  };
  // Each record is broken in a different way: a repeated key, a number as version, a stray bracket
  // after the object, and a dir of 9.9 where the folder on disk is 1.0.
  const Case cases[] = {
      {"twice", R"({"id":"twice","id":"twice","version":"1.0","path":"p","entry":"e","dir":"1.0"})"},
      {"typed", R"({"id":"typed","version":1.0,"path":"p","entry":"e","dir":"1.0"})"},
      {"trailing", R"({"id":"trailing","version":"1.0","path":"p","entry":"e","dir":"1.0"}])"},
      {"nodir", R"({"id":"nodir","version":"1.0","path":"p","entry":"e","dir":"9.9"})"},
  };
  for (const Case& c : cases) {
    version_folder(c.folder, "1.0");
    write_bytes(root / c.folder / "install.json", c.install);
    // A lone brace is not complete JSON, so the pending record offers no way out of the damaged
    // install.json.
    write_bytes(root / c.folder / "pending.json", "{");
  }
  version_folder("good", "1.0");
  record_file("good", "install.json", record("good", "1.0"));
  // A plain file next to the game folders, which load has to pass over instead of taking it for a
  // game.
  write_bytes(root / ".downloads.json", "[]");
  auto games = load();
  // Five game folders hold records and one is listed, so a damaged record costs its own game and
  // not the others.
  EXPECT_EQ(core::Json::parse(core::compact(games->list())).size(), 1u);
  EXPECT_TRUE(games->installed("good"));
  for (const Case& c : cases) {
    EXPECT_FALSE(games->installed(c.folder)) << c.folder;
    EXPECT_TRUE(fs::exists(root / c.folder / "1.0/dist/index.html")) << c.folder;
  }
}

// A record whose id, version or folder is one of the names a game's folder
// keeps for itself (or no single name at all) would make the switch write
// over or delete the wrong files: such a record is damaged and skipped, and
// nothing on disk changes.
TEST_F(GamesTest, RecordsNamingTheFoldersOwnFilesAreDamaged) {
  struct Case {
    std::string file;   // the record file that holds the bad name
    std::string field;  // "id", "version" or "dir"
    std::string value;
  };
  std::vector<Case> cases;
  // The last name is 2.0, a NUL and x. The length 5 is given because a plain literal would end at
  // the NUL, and a C path call would do the same and reach the real folder 2.0.
  const std::string names[] = {".download", ".unpacking", "install.json", "pending.json", ".", "..", "", "...",
                               std::string("2.0\0x", 5)};
  // Nine names in three fields plus two extra rows make 29 cases for a record file, 58 in all.
  for (const char* file : {"pending.json", "install.json"}) {
    for (const char* field : {"id", "version", "dir"}) {
      for (const std::string& name : names) cases.push_back({file, field, name});
    }
    // Both values resolve to a folder above the one they seem to name: g/2.0/.. is g itself, so a
    // switch using it as a version folder would act on the whole game.
    cases.push_back({file, "id", "x/.."});
    cases.push_back({file, "dir", "2.0/.."});
  }
  int n = 0;
  for (const Case& c : cases) {
    std::string what = c.file + " " + c.field + " \"" + c.value + "\"";
    // A numbered folder for each case keeps the leftovers of one case out of the next. Assigning
    // root redirects the fixture's helpers and load() to it.
    fs::path case_root = tmp.path() / std::to_string(n++) / "games";
    root = case_root;
    version_folder("other", "1.0");
    record_file("other", "install.json", record("other", "1.0"));
    version_folder("g", "1.0");
    version_folder("g", "2.0");
    fs::create_directories(root / "g/.download");
    write_bytes(root / "g/.download/2.0.part", "partial");
    fs::create_directories(root / "g/.unpacking/dist");
    // The folder the record names exists (where it can be a folder at all).
    if (c.field == "dir" && c.value.find('\0') == std::string::npos && c.value != "install.json" &&
        c.value != "pending.json") {
      // Were the folder absent, the record could be refused for that reason and the name itself
      // would go untested. The two JSON names are left out because a folder there would take the
      // place of a record file.
      fs::create_directories(root / "g" / c.value);
    }
    // Starts as a valid record for 2.0 and changes one field, so a refusal can be traced to that
    // field.
    core::Json bad = games::to_json(record("g", "2.0"));
    bad[c.field] = c.value;
    bool pending = c.file == "pending.json";
    // With a bad pending.json, the good record for 1.0 is there to fall back on, so two games are
    // listed. With a bad install.json nothing usable describes g, and one game is left.
    if (pending) record_file("g", "install.json", record("g", "1.0"));
    write_bytes(root / "g" / c.file, core::pretty(bad));
    // Taken after the last write of the case, so the later comparison shows anything load itself
    // added or removed.
    std::set<std::string> before = names_in(root / "g");

    auto games = load();
    EXPECT_EQ(games->installed("other"), record("other", "1.0")) << what;
    EXPECT_EQ(games->installed("g"), pending ? std::optional(record("g", "1.0")) : std::nullopt) << what;
    EXPECT_EQ(core::Json::parse(core::compact(games->list())).size(), pending ? 2u : 1u) << what;
    EXPECT_EQ(names_in(root), (std::set<std::string>{"g", "other"})) << what;
    EXPECT_EQ(names_in(root / "g"), before) << what;
    EXPECT_EQ(read_bytes(root / "g/.download/2.0.part"), "partial") << what;
    EXPECT_TRUE(fs::exists(root / "g/1.0/dist/index.html")) << what;
    EXPECT_TRUE(fs::exists(root / "g/2.0/dist/index.html")) << what;
    if (pending) {
      EXPECT_EQ(games::read_installed(root / "g/install.json"), record("g", "1.0")) << what;
    }
    // If the id ".." were used as a folder name, the record would be written here, one level above
    // the root.
    EXPECT_FALSE(fs::exists(root.parent_path() / "install.json")) << what;
  }
}

TEST_F(GamesTest, LoadKeysByTheRecordsId) {
  // The version exists under folder-name and not under real-id, so load has to look for the dir
  // beside the record file it read, even though the id becomes the key.
  version_folder("folder-name", "1.0");
  Installed r = record("real-id", "1.0");
  record_file("folder-name", "install.json", r);
  auto games = load();
  EXPECT_EQ(games->installed("real-id"), r);
  EXPECT_FALSE(games->installed("folder-name"));
}

TEST_F(GamesTest, LoadThroughTheApplicationCreatesTheGamesFolder) {
  platform::memory::MemoryApp app(tmp.path() / "app");
  auto loaded = Games::load(app);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)->root(), tmp.path() / "app/data/games");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "app/data/games"));
}

TEST_F(GamesTest, LoadFailsWhenTheFolderCannotBeMade) {
  // A plain file stands where a parent folder is needed, so making the folder below it fails. The
  // error is the system's own text, with nothing added.
  write_bytes(tmp.path() / "file", "x");
  auto loaded = Games::load_root(tmp.path() / "file" / "games");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Not a directory");
}

TEST_F(GamesTest, StageWhileNoGameRunsSwitchesAtOnce) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  fs::create_directories(root / "g/.unpacking");
  fs::create_directories(root / "g/.download");
  record_file("g", "install.json", record("g", "1.0"));
  auto games = load();
  // The running game is a different one, so g is not in use and its switch has no reason to wait.
  games->set_running("other");
  ASSERT_TRUE(games->stage(record("g", "2.0")));
  EXPECT_EQ(games->installed_version("g"), "2.0");
  EXPECT_EQ(games::read_installed(root / "g/install.json"), record("g", "2.0"));
  EXPECT_EQ(names_in(root / "g"), (std::set<std::string>{"2.0", ".unpacking", ".download", "install.json"}));
}

TEST_F(GamesTest, StageWhileTheGameRunsWaitsUntilItStops) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  version_folder("g", "3.0");
  record_file("g", "install.json", record("g", "1.0"));
  auto games = load();
  games->set_running("g");

  ASSERT_TRUE(games->stage(record("g", "2.0")));
  // The waiting version is written to disk as well as kept in memory, which is what lets a later
  // start pick it up.
  EXPECT_EQ(games::read_installed(root / "g/pending.json"), record("g", "2.0"));
  EXPECT_EQ(games->ready("g"), record("g", "2.0"));
  EXPECT_EQ(games->installed_version("g"), "1.0");
  // Asserted first because the next line reads through the result.
  ASSERT_TRUE(games->file("g", "game.html"));
  EXPECT_EQ(read_bytes(games->file("g", "game.html")->path), "<p>1.0</p>");
  EXPECT_FALSE(games->version_file("g", "2.0", "game.html")) << "a waiting version is not served";
  EXPECT_EQ(games->list()[0]["ready"], "2.0");

  // A second version replaces the first in waiting.
  ASSERT_TRUE(games->stage(record("g", "3.0")));
  EXPECT_EQ(games->ready("g"), record("g", "3.0"));
  EXPECT_EQ(games::read_installed(root / "g/pending.json"), record("g", "3.0"));

  games->set_running("g");  // announcing the same game changes nothing
  EXPECT_EQ(games->installed_version("g"), "1.0");

  // Announcing that no game runs is the event that carries out the waiting switch.
  games->set_running(std::nullopt);
  EXPECT_EQ(games->installed_version("g"), "3.0");
  EXPECT_EQ(games->ready("g"), std::nullopt);
  EXPECT_EQ(games->list()[0]["ready"], nullptr);
  EXPECT_EQ(games::read_installed(root / "g/install.json"), record("g", "3.0"));
  // The folder 2.0 is gone although it was never switched to: the clean-up takes the version
  // folders other than the new one, not just the one that was replaced.
  EXPECT_EQ(names_in(root / "g"), (std::set<std::string>{"3.0", "install.json"}));
}

TEST_F(GamesTest, AnotherGameStartingAlsoSwitchesTheStoppedOne) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  record_file("g", "install.json", record("g", "1.0"));
  auto games = load();
  games->set_running("g");
  ASSERT_TRUE(games->stage(record("g", "2.0")));
  // Going straight from g to h counts as g having stopped, with no std::nullopt in between.
  games->set_running("h");
  EXPECT_EQ(games->installed_version("g"), "2.0");
  EXPECT_EQ(games->running(), "h");
}

TEST_F(GamesTest, QuittingWhileAVersionWaitsSwitchesAtTheNextStart) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  record_file("g", "install.json", record("g", "1.0"));
  {
    // The inner scope drops this object without announcing that g stopped. The second load then
    // has just the files on disk to go by.
    auto games = load();
    games->set_running("g");
    ASSERT_TRUE(games->stage(record("g", "2.0")));
  }
  auto games = load();
  EXPECT_EQ(games->installed_version("g"), "2.0");
  EXPECT_EQ(games->list()[0]["ready"], nullptr);
  EXPECT_FALSE(fs::exists(root / "g/pending.json"));
}

TEST_F(GamesTest, FailedSwitchWhenTheGameStopsIsWrittenToStandardError) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  record_file("g", "install.json", record("g", "1.0"));
  auto games = load();
  games->set_running("g");
  ASSERT_TRUE(games->stage(record("g", "2.0")));
  // install.json can no longer be replaced: a folder sits in its place.
  fs::remove(root / "g/install.json");
  // A file can't be put in place of a folder, which gives the error text expected below. The child
  // x makes the folder non-empty, so a plain remove couldn't clear the way either.
  fs::create_directories(root / "g/install.json/x");

  // The capture has to begin before the call, since it holds only what is written while it is
  // active.
  testing::internal::CaptureStderr();
  games->set_running(std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Couldn't switch g to its new version: Is a directory\n");
  // A failed switch leaves both records in memory and both sets of files as they were, so 1.0
  // stays installed and the waiting version is not lost.
  EXPECT_EQ(games->ready("g"), record("g", "2.0"));
  EXPECT_EQ(games->installed_version("g"), "1.0");
  EXPECT_TRUE(fs::exists(root / "g/pending.json"));
  EXPECT_TRUE(fs::exists(root / "g/1.0"));
}

TEST_F(GamesTest, FailedStageChangesNothingInMemory) {
  version_folder("g", "1.0");
  record_file("g", "install.json", record("g", "1.0"));
  auto games = load();
  fs::remove(root / "g/install.json");
  fs::create_directories(root / "g/install.json/x");
  // No game runs, so stage() tries to switch at once and meets the folder in place of
  // install.json. The installed version in memory must not move ahead of what the disk says.
  auto staged = games->stage(record("g", "2.0"));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error(), "Is a directory");
  EXPECT_EQ(games->installed_version("g"), "1.0");
}

TEST_F(GamesTest, ServedNamesWithEntryInAFolder) {
  version_folder("g", "1.0");
  fs::create_directories(root / "g/1.0/data");
  write_bytes(root / "g/1.0/data/ach.json", "{}");
  // A decoy: the record names data/ach.json, so the served name achievements.json has to lead
  // there and not to this file.
  write_bytes(root / "g/1.0/dist/achievements.json", "{}");
  // Lies outside the entry's folder, so ../README.md would reach it if the two dots were followed.
  write_bytes(root / "g/1.0/README.md", "r");
  // This record is handed straight to serve() and not written to disk. The load below finds no
  // game, and serve() works from the record it is given.
  Installed r = record("g", "1.0", "dist/index.html", "data/ach.json");
  auto games = load();
  struct Case {
    std::string rel;
    std::optional<std::string> file;
    std::string type;
  };
  // Names are resolved from the entry's folder, so js/app.js becomes dist/js/app.js. The entry
  // answers to game.html alone, which is why index.html is refused although the file exists.
  // Spellings such as js//app.js are refused too, even though the file system would find the same
  // file, and so is js because it is a folder.
  const Case cases[] = {
      {"game.html", "dist/index.html", "text/html; charset=utf-8"},
      {"achievements.json", "data/ach.json", "application/json"},
      {"js/app.js", "dist/js/app.js", "text/javascript; charset=utf-8"},
      {"index.html", std::nullopt, ""},
      {"../README.md", std::nullopt, ""},
      {"missing.js", std::nullopt, ""},
      {"js", std::nullopt, ""},
      {"js//app.js", std::nullopt, ""},
      {"js/", std::nullopt, ""},
      {"/js/app.js", std::nullopt, ""},
      {"./js/app.js", std::nullopt, ""},
      {"js/./app.js", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto served = games->serve(r, c.rel);
    if (!c.file) {
      EXPECT_FALSE(served) << c.rel;
      continue;
    }
    ASSERT_TRUE(served) << c.rel;
    EXPECT_EQ(served->path, root / "g/1.0" / *c.file) << c.rel;
    EXPECT_EQ(served->media_type, c.type) << c.rel;
  }
}

TEST_F(GamesTest, ServedNamesWithEntryAtTheRoot) {
  fs::create_directories(root / "g/1.0/a");
  write_bytes(root / "g/1.0/index.html", "i");
  write_bytes(root / "g/1.0/app.js", "a");
  write_bytes(root / "g/1.0/achievements.json", "{}");
  write_bytes(root / "g/1.0/a/b.png", "png");
  // The entry has no folder part, so names are resolved from the version folder itself. The record
  // names no achievements file, which leaves achievements.json an ordinary file found under its
  // own name.
  Installed r = record("g", "1.0", "index.html");
  auto games = load();
  EXPECT_EQ(games->serve(r, "game.html"), (games::ServedFile{root / "g/1.0/index.html", "text/html; charset=utf-8"}));
  EXPECT_EQ(games->serve(r, "app.js")->path, root / "g/1.0/app.js");
  EXPECT_EQ(games->serve(r, "achievements.json")->path, root / "g/1.0/achievements.json");
  EXPECT_EQ(games->serve(r, "a/b.png"), (games::ServedFile{root / "g/1.0/a/b.png", "image/png"}));
  EXPECT_FALSE(games->serve(r, "index.html"));
  EXPECT_FALSE(games->serve(r, "a"));
}

// Every file a package serves is found again under its served name.
TEST_F(GamesTest, ServingUndoesThePackagesServedNames) {
  // One layout has its entry in a folder and its achievements outside it; the other has its entry
  // at the top and no achievements. Both are tried against the same list of files.
  const games::Package layouts[] = {{"g", "dist/index.html", "stats/ach.json"}, {"g", "index.html", std::nullopt}};
  const char* files[] = {"dist/index.html", "dist/js/a.js", "stats/ach.json", "index.html",
                         "a/b.png",         "dist/x.css",   "README.md"};
  for (const games::Package& p : layouts) {
    // Both layouts use the same folder, so it is emptied before the next one is written.
    fs::remove_all(root / "g");
    for (const char* f : files) {
      fs::create_directories((root / "g/1.0" / f).parent_path());
      write_bytes(root / "g/1.0" / f, f);
    }
    auto games = load();
    Installed r{"g", "1.0", p.path, p.entry, p.achievements, "1.0", {}};
    for (const char* f : files) {
      std::optional<std::string> served = p.served_as(f);
      // Some files have no served name, such as README.md when the entry lies in dist, and for
      // those there is nothing to undo.
      if (!served) continue;
      auto back = games->serve(r, *served);
      ASSERT_TRUE(back) << p.entry << ": " << f << " as " << *served;
      EXPECT_EQ(back->path, root / "g/1.0" / f) << p.entry << ": " << *served;
    }
  }
}

TEST_F(GamesTest, LookupsBySegmentAndByVersion) {
  version_folder("g", "1.0");
  Installed r = record("g", "1.0");
  // Gives the path a value other than the id, to tell the two lookups apart: file() goes by the
  // path and version_file() by the id.
  r.path = "space";
  record_file("g", "install.json", r);
  auto games = load();
  EXPECT_EQ(games->file("space", "js/app.js")->path, root / "g/1.0/dist/js/app.js");
  EXPECT_FALSE(games->file("g", "js/app.js"));
  EXPECT_FALSE(games->file("spac", "js/app.js"));
  EXPECT_EQ(games->version_file("g", "1.0", "game.html")->path, root / "g/1.0/dist/index.html");
  // A version has to match exactly; 1.0.0 does not stand for 1.0.
  EXPECT_FALSE(games->version_file("g", "1.0.0", "game.html"));
  EXPECT_FALSE(games->version_file("space", "1.0", "game.html"));
}

TEST_F(GamesTest, SavedReleaseNotes) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  fs::create_directories(root / "g/1.0/.notes");
  fs::create_directories(root / "g/2.0/.notes");
  write_bytes(root / "g/1.0/.notes/default.json", "[\"default\"]");
  write_bytes(root / "g/1.0/.notes/en.json", "[\"en\"]");
  write_bytes(root / "g/1.0/.notes/fr.json", "[\"fr\"]");
  write_bytes(root / "g/2.0/.notes/de.json", "[\"de\"]");
  // A label holding a NUL would read another label's file.
  const std::string cut = std::string("en.json\0", 8);
  // The label with the NUL is listed on purpose, so its refusal below can't be put down to a label
  // missing from the record.
  record_file("g", "install.json", record("g", "1.0", "dist/index.html", std::nullopt, {"", "en", cut}));
  auto games = load();
  // With g running, the stage below has to wait, so an installed and a waiting record exist side
  // by side for the lookups.
  games->set_running("g");
  ASSERT_TRUE(games->stage(record("g", "2.0", "dist/index.html", std::nullopt, {"de"})));

  struct Case {
    std::string version, label;
    std::optional<std::string> bytes;
  };
  // The version picks the record, and the label must then be listed in that record. The empty
  // label stands for default.json.
  const Case cases[] = {
      {"1.0", "", "[\"default\"]"},
      {"1.0", "en", "[\"en\"]"},
      {"1.0", "fr", std::nullopt},  // saved but not listed
      {"1.0", "de", std::nullopt},
      {"2.0", "de", "[\"de\"]"},    // the waiting version's notes
      {"2.0", "", std::nullopt},
      {"3.0", "en", std::nullopt},
      {"1.0", cut, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(games->notes("g", c.version, c.label), c.bytes) << c.version << "/" << c.label;
  EXPECT_FALSE(games->notes("h", "1.0", ""));
}

TEST_F(GamesTest, SizeOf) {
  EXPECT_EQ(games::size_of(tmp.path() / "missing"), 0u);
  fs::create_directories(tmp.path() / "d/sub/deeper");
  write_bytes(tmp.path() / "d/a", std::string(100, 'a'));
  write_bytes(tmp.path() / "d/sub/b", std::string(20, 'b'));
  write_bytes(tmp.path() / "d/sub/deeper/c", std::string(3, 'c'));
  // The three files add up to 100 + 20 + 3 = 123; the folders themselves add nothing.
  EXPECT_EQ(games::size_of(tmp.path() / "d"), 123u);

  // Links count their own length and are never followed.
  write_bytes(tmp.path() / "big", std::string(5000, 'x'));
  fs::create_directories(tmp.path() / "bigdir");
  write_bytes(tmp.path() / "bigdir/f", std::string(7000, 'y'));
  // A symbolic link's length is the length of its target text, so the targets are kept as strings
  // to be measured in the sum below.
  std::string file_target = (tmp.path() / "big").string();
  std::string dir_target = (tmp.path() / "bigdir").string();
  fs::create_symlink(file_target, tmp.path() / "d/to-file");
  fs::create_directory_symlink(dir_target, tmp.path() / "d/to-dir");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "d/dangling");
  // Following the links would add 5000 and 7000 bytes instead of the lengths of two paths. The
  // dangling link counts as well, since its target is never looked up.
  EXPECT_EQ(games::size_of(tmp.path() / "d"),
            123u + file_target.size() + dir_target.size() + (tmp.path() / "nowhere").string().size());
}

TEST_F(GamesTest, GamesInstalledAnswer) {
  version_folder("g", "1.0");
  write_bytes(root / "g/1.0/dist/index.html", "12345");
  write_bytes(root / "g/1.0/dist/js/app.js", "123");
  Installed r = record("g", "1.0", "dist/index.html", "ach.json", {"", "en"});
  ASSERT_TRUE(games::switch_version(root, r));
  // The size covers the game's whole folder: 5 bytes of page, 3 of script and the record file.
  // That last part is measured from disk because its length depends on how the record is written,
  // so the switch has to come first.
  std::uint64_t bytes = 5 + 3 + read_bytes(root / "g/install.json").size();

  platform::memory::MemoryApp app(tmp.path() / "app");
  app.manage(*Games::load_root(root));
  dispatch::Dispatcher dispatcher;
  games::add_commands(dispatcher);
  // A std::promise can't be copied. Holding it through a shared_ptr keeps the callback copyable
  // and the promise alive until the answer arrives.
  auto promise = std::make_shared<std::promise<core::Result<core::Json>>>();
  auto future = promise->get_future();
  platform::Call call{"main", 1, "zephrin://localhost/", "games_installed", core::Json::object(),
                      [promise](core::Result<core::Json> r) { promise->set_value(std::move(r)); }};
  ASSERT_TRUE(dispatcher.dispatch(app, std::move(call)));
  // Waits for the callback, so the test holds whether the command answers on this thread or
  // another.
  auto answer = future.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(core::compact(*answer),
            R"([{"id":"g","version":"1.0","path":"g","entry":"dist/index.html","achievements":"ach.json",)"
            R"("dir":"1.0","notes":["","en"],"ready":null,"bytes":)" +
                std::to_string(bytes) + "}]");
}

TEST_F(GamesTest, ForgetDropsBothRecords) {
  version_folder("g", "1.0");
  version_folder("g", "2.0");
  record_file("g", "install.json", record("g", "1.0"));
  auto games = load();
  games->set_running("g");
  ASSERT_TRUE(games->stage(record("g", "2.0")));
  // A version is waiting while g runs, so there is an installed and a ready record to drop. The
  // version folder stays on disk.
  games->forget("g");
  EXPECT_FALSE(games->installed("g"));
  EXPECT_FALSE(games->ready("g"));
  EXPECT_TRUE(fs::exists(root / "g/1.0"));
}

}  // namespace
