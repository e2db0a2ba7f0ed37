/*
 * Runs tables of texts through the checks for game ids, versions, folder names, paths in a package
 * and archive entry names. The tests are independent and share just the row type; accepted names
 * sit beside near misses, so neighbouring rows show where each rule draws its line.
 */
#include "library/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "library/unpack.hpp"

namespace {

// The text is a std::string because some rows contain a NUL, where a C string would end early.
struct NameCase {
  std::string text;
  bool expected;
};

TEST(GameNames, ValidId) {
  // A hyphen may end an id but not begin it, and the length limit lies between the rows of 64 and
  // 65 characters.
  const NameCase cases[] = {
      {"a", true},
      {"7", true},
      {"space-game-", true},
      {"0abc-def9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {"-game", false},
      {"Game", false},
      {"my_game", false},
      {"my.game", false},
      {"my game", false},
      {"caf\xc3\xa9", false},
      {std::string(65, 'x'), false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(games::valid_id(c.text), c.expected) << '"' << c.text << '"';
}

TEST(GameNames, ValidVersion) {
  const NameCase cases[] = {
      {"1.0.0", true},
      {"1.0.0-beta+7", true},
      {"_", true},
      {"V2", true},
      {"1.0.json", true},
      {std::string(64, '1'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"1 0", false},
      {"1/0", false},
      {"1\\0", false},
      {"1:0", false},
      {std::string(65, '1'), false},
      // Names a game's folder keeps for its own files.
      {"...", false},
      {".download", false},
      {".unpacking", false},
      {".notes", false},
      {".1.0", false},
      {"install.json", false},
      {"pending.json", false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(games::valid_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(GameNames, FolderName) {
  // Reserved names are matched whole and by exact case, so Install.json and install.json.bak pass.
  const NameCase cases[] = {
      {"1.0", true},
      {"my-game", true},
      {"v 2 (beta)", true},
      {"Install.json", true},
      {"install.json.bak", true},
      {"", false},
      {".", false},
      {"..", false},
      {".download", false},
      {".unpacking", false},
      {".downloads.json", false},
      {"install.json", false},
      {"pending.json", false},
      {"a/b", false},
      {"a/..", false},
      {"/", false},
      {std::string("1.0\0x", 5), false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(games::folder_name(c.text), c.expected) << '"' << c.text << '"';
}

TEST(GameNames, InsidePackage) {
  // The spelling must already be plain: a/./b is refused although it would stay within the
  // package.
  const NameCase cases[] = {
      {"a/b", true},
      {"index.html", true},
      {"dist/js/app.js", true},
      {"a/.b", true},
      {"", false},
      {"a//b", false},
      {"a/", false},
      {"/a", false},
      {"./a", false},
      {"a/./b", false},
      {"../a", false},
      {"a/../b", false},
      {"a\\b", false},
      {"c:x", false},
      {std::string("dist/a.js\0.html", 15), false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(games::inside(c.text), c.expected) << '"' << c.text << '"';
}

TEST(GameNames, SafeEntryName) {
  // Here it matters whether the path ever climbs above its start. In a/b/../../c the depth goes 1,
  // 2, 1, 0, 1 and passes; a/../../b drops to -1 and fails.
  const NameCase cases[] = {
      {"a/b.txt", true},
      {"a/../b", true},
      {"a/b/../../c", true},
      {"./a", true},
      {"a//b", true},
      {"dir/", true},
      {"../evil", false},
      {"/abs", false},
      {"a/../../b", false},
      {"..", false},
      {"a/../..", false},
      {std::string("a\0b", 3), false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(core::safe_entry_name(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
