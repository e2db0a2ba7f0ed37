/*
 * Checks two steps in handling a package: Package::parse turns manifest text into a path, an entry
 * and an achievements file, or into an error text, and served_as maps a file's name in the package
 * to the name it is served under. The parse tests ask for game g at version 1.0, so a manifest has
 * to be readable and also match that pair. The served_as tests build a Package directly and don't
 * depend on parsing.
 */
#include "library/package.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using games::Package;

// One text covers all three fields, so the message doesn't tell which of them was wrong.
const char kInvalid[] = "The package's manifest has an invalid path, entry or achievements file.";

TEST(PackageManifest, Defaults) {
  struct Case {
    std::string manifest;
    Package expected;
  };
  // A missing key and a null mean the same: the path falls back to the id, the entry to
  // dist/index.html, and there is no achievements file. Unknown keys are ignored.
  const Case cases[] = {
      {R"({"id":"g","version":"1.0"})", {"g", "dist/index.html", std::nullopt}},
      {R"({"id":"g","version":"1.0","path":null,"entry":null,"achievements":null})",
       {"g", "dist/index.html", std::nullopt}},
      {R"({"id":"g","version":"1.0","extra":[1,2],"path":"other"})", {"other", "dist/index.html", std::nullopt}},
      {R"({"id":"g","version":"1.0","entry":"index.html","achievements":"stats/ach.json"})",
       {"g", "index.html", "stats/ach.json"}},
      {" {\"version\":\"1.0\",\"id\":\"g\"}\n\t ", {"g", "dist/index.html", std::nullopt}},
  };
  for (const Case& c : cases) {
    core::Result<Package> p = Package::parse(c.manifest, "g", "1.0");
    ASSERT_TRUE(p.ok()) << c.manifest << ": " << p.error();
    EXPECT_EQ(*p, c.expected) << c.manifest;
  }
}

TEST(PackageManifest, Refusals) {
  struct Case {
    std::string manifest;
    std::string expected_start;  // the whole text unless it ends in ": "
  };
  // The reader's own reason follows this text, so these rows compare the start alone, while the
  // other rows compare the whole message.
  const std::string unreadable = "The package's manifest can't be read: ";
  // An empty path or entry is refused and not replaced by the default, unlike a null. The id and
  // version have to match exactly, so 1.0.0 is not taken for 1.0.
  const Case cases[] = {
      {R"({"id":"g","id":"g","version":"1.0"})", unreadable},
      {R"({"id":"g","version":"1.0"} x)", unreadable},
      {R"({"id":"g","version":"1.0"}{})", unreadable},
      {R"({"id":"g","version":1})", unreadable},
      {R"({"id":"g","version":"1.0","path":5})", unreadable},
      {R"({"id":"g","version":"1.0","entry":["a"]})", unreadable},
      {R"({"id":"g","version":"1.0","achievements":true})", unreadable},
      {R"({"version":"1.0"})", unreadable},
      {R"(["g","1.0"])", unreadable},
      {"", unreadable},
      {R"({"id":"g","version":"1.0.0"})", "The package is g 1.0.0, not g 1.0."},
      {R"({"id":"g","version":"1.0-RC"})", "The package is g 1.0-RC, not g 1.0."},
      {R"({"id":"h","version":"1.0"})", "The package is h 1.0, not g 1.0."},
      {R"({"id":"g","version":"1.0","path":"Game"})", kInvalid},
      {R"({"id":"g","version":"1.0","path":""})", kInvalid},
      {R"({"id":"g","version":"1.0","entry":"../index.html"})", kInvalid},
      {R"({"id":"g","version":"1.0","entry":"dist//index.html"})", kInvalid},
      {R"({"id":"g","version":"1.0","entry":""})", kInvalid},
      {R"({"id":"g","version":"1.0","entry":"/index.html"})", kInvalid},
      {R"({"id":"g","version":"1.0","achievements":"./ach.json"})", kInvalid},
      {R"({"id":"g","version":"1.0","achievements":"a\\b.json"})", kInvalid},
  };
  for (const Case& c : cases) {
    core::Result<Package> p = Package::parse(c.manifest, "g", "1.0");
    ASSERT_FALSE(p.ok()) << c.manifest;
    if (c.expected_start.ends_with(": ")) {
      EXPECT_TRUE(p.error().starts_with(c.expected_start)) << c.manifest << " gave " << p.error();
      EXPECT_GT(p.error().size(), c.expected_start.size()) << "the reader's own text is missing";
    } else {
      EXPECT_EQ(p.error(), c.expected_start) << c.manifest;
    }
  }
}

TEST(PackageManifest, ANestingTooDeepIsNamedAsSuch) {
  // The 300 arrays inside the object reach 301 levels, past the limit of 256. The brackets are
  // balanced, so depth is the one thing wrong with the text.
  std::string deep = R"({"id":"g","version":"1.0","extra":)" + std::string(300, '[') + std::string(300, ']') + "}";
  core::Result<Package> p = Package::parse(deep, "g", "1.0");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "The package's manifest can't be read: arrays and objects nested deeper than 256 levels");
}

// No value in served means the file can't be reached under any name, which is different from an
// empty name.
struct Served {
  std::string name;
  std::optional<std::string> served;
};

TEST(PackageServedNames, EntryInFolderWithAchievements) {
  Package p{"g", "dist/index.html", "stats/ach.json"};
  // The prefix dist/ is cut off, slash included: distant/x.js doesn't match it, and dist/ itself
  // leaves an empty text. Both dist/game.html and dist/achievements.json are refused because those
  // served names already belong to the entry and to stats/ach.json.
  const Served cases[] = {
      {"dist/index.html", "game.html"},
      {"stats/ach.json", "achievements.json"},
      {"dist/js/a.js", "js/a.js"},
      {"dist/style.css", "style.css"},
      {"dist/.hidden", ".hidden"},
      {"dist/achievements.json", std::nullopt},
      {"dist/game.html", std::nullopt},
      {"README.md", std::nullopt},
      {"distant/x.js", std::nullopt},
      {"dist", std::nullopt},
      {"dist/", ""},
      {"zephub.manifest.json", std::nullopt},
  };
  for (const Served& c : cases) EXPECT_EQ(p.served_as(c.name), c.served) << c.name;
}

TEST(PackageServedNames, EntryAtRootWithoutAchievements) {
  Package p{"g", "index.html", std::nullopt};
  // With no folder to cut off, names stay as they are except for the entry. A file called
  // game.html is still refused because the entry takes that name, while achievements.json keeps
  // its own since the package names no other file for it.
  const Served cases[] = {
      {"index.html", "game.html"},
      {"achievements.json", "achievements.json"},
      {"a/b.png", "a/b.png"},
      {"game.html", std::nullopt},
      {"zephub.manifest.json", "zephub.manifest.json"},
  };
  for (const Served& c : cases) EXPECT_EQ(p.served_as(c.name), c.served) << c.name;
}

}  // namespace
