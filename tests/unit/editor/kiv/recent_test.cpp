/*
 * Checks the list of recently opened games, from its text form up to the answer the launcher gets.
 * parse_recent and with_opened are tested on plain values. The other tests give a MemoryApp a
 * temporary folder and compare config/recent.json with what write_recent, read_recent and forget
 * make of it. The last one follows kiv::recent, which adds to each stored entry a version read
 * from the game's folder.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "editor/kiv/launcher_commands.hpp"
#include "editor/kiv/recent.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using kiv::Recent;

TEST(RecentFile, ReadsLenientlyAndAllOrNothing) {
  struct Case {
    const char* text;
    std::vector<Recent> want;
  };
  // Unknown keys are ignored, and a null `opened` is the same as none. Any other fault empties the
  // whole result, so a caller cannot tell a damaged list from an empty one.
  const Case cases[] = {
      {R"([{"dir":"/a","name":"A","opened":5},{"dir":"/b","name":"B"}])", {{"/a", "A", 5}, {"/b", "B", {}}}},
      {R"([{"dir":"/a","name":"A","opened":null,"extra":[1]}])", {{"/a", "A", {}}}},
      {R"([])", {}},
      {R"([{"dir":"/a"}])", {}},                                    // no name
      {R"([{"dir":"/a","name":"A"},{"dir":"/b"}])", {}},            // one bad entry spoils all
      {R"([{"dir":"/a","name":"A","name":"B"}])", {}},              // repeated key
      {R"([{"dir":"/a","name":7}])", {}},                           // wrong type
      {R"([{"dir":"/a","name":"A","opened":"yesterday"}])", {}},    // wrong type
      {R"([{"dir":"/a","name":"A","opened":-1}])", {}},             // not unsigned
      {R"({"dir":"/a","name":"A"})", {}},                           // not an array
      {R"([{"dir":"/a","name":"A"}] x)", {}},                       // trailing text
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::parse_recent(c.text), c.want) << c.text;
}

TEST(RecentFile, OpeningMovesToTheFrontAndKeepsTwelve) {
  std::vector<Recent> list;
  // A to L makes twelve entries, exactly the limit.
  for (char c = 'A'; c <= 'L'; ++c) list.push_back({std::string("/") + c, std::string(1, c), 1});
  auto dirs = [](const std::vector<Recent>& l) {
    std::string s;
    for (auto& r : l) s += r.dir.substr(1);
    return s;
  };
  // A thirteenth folder pushes out the last one, L.
  auto with_m = kiv::with_opened(list, {"/M", "M", 9});
  EXPECT_EQ(dirs(with_m), "MABCDEFGHIJK");
  // F is already listed, so it only moves: the count stays at twelve and L is kept.
  auto with_f = kiv::with_opened(list, {"/F", "F", 9});
  EXPECT_EQ(dirs(with_f), "FABCDEGHIJKL");
  EXPECT_EQ(with_f.front().opened, 9u);
  // Duplicates of the opened folder anywhere in the list all go.
  auto dup = kiv::with_opened({{"/x", "1", 1}, {"/y", "2", 2}, {"/x", "3", 3}}, {"/x", "new", 4});
  // The new entry replaces the old ones entirely, name and time included.
  EXPECT_EQ(dup, (std::vector<Recent>{{"/x", "new", 4}, {"/y", "2", 2}}));
}

TEST(RecentFile, WritesPrettyJsonWithoutFinalNewline) {
  test_support::TempDir temp;
  platform::memory::MemoryApp app{temp.path()};
  kiv::write_recent(app, {{"/a", "A", 12}, {"/b", "B", {}}});
  auto text = core::read_file(temp.path() / "config" / "recent.json");
  ASSERT_TRUE(text);
  // An entry without an opening time leaves the key out; it is not written as null.
  EXPECT_EQ(*text,
            "[\n  {\n    \"dir\": \"/a\",\n    \"name\": \"A\",\n    \"opened\": 12\n  },\n"
            "  {\n    \"dir\": \"/b\",\n    \"name\": \"B\"\n  }\n]");
  EXPECT_EQ(kiv::read_recent(app), (std::vector<Recent>{{"/a", "A", 12}, {"/b", "B", {}}}));
}

TEST(RecentFile, ForgetRewritesTheList) {
  test_support::TempDir temp;
  platform::memory::MemoryApp app{temp.path()};
  // No file yet: forget creates it with an empty list.
  ASSERT_TRUE(kiv::forget(app, "/nowhere").ok());
  EXPECT_EQ(core::read_file(temp.path() / "config" / "recent.json"), std::optional<std::string>("[]"));

  kiv::write_recent(app, {{"/a", "A", 1}, {"/b", "B", 2}});
  // "/a/" is not reduced to "/a", so nothing is removed. The call still succeeds, as forgetting an
  // unlisted folder is no error.
  ASSERT_TRUE(kiv::forget(app, "/a/").ok());  // exact text only
  EXPECT_EQ(kiv::read_recent(app).size(), 2u);
  ASSERT_TRUE(kiv::forget(app, "/a").ok());
  EXPECT_EQ(kiv::read_recent(app), (std::vector<Recent>{{"/b", "B", 2}}));

  // A damaged file reads as empty and is replaced by the next write.
  core::write_atomic(temp.path() / "config" / "recent.json", "[{\"dir\":");
  // Nothing can be saved from the cut-off text, so the forget that follows writes an empty list
  // over it.
  EXPECT_TRUE(kiv::read_recent(app).empty());
  ASSERT_TRUE(kiv::forget(app, "/b").ok());
  EXPECT_EQ(core::read_file(temp.path() / "config" / "recent.json"), std::optional<std::string>("[]"));
}

TEST(RecentFile, ListsVersionsFromManifestOrPackage) {
  test_support::TempDir temp;
  platform::memory::MemoryApp app{temp.path()};
  auto put = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    core::write_atomic(p, text);
  };
  auto g = temp.path() / "games";
  // Both files name a version here, and the manifest's comes first.
  put(g / "manifest" / "zephub.manifest.json", R"({"version":"2.0.0"})");
  put(g / "manifest" / "package.json", R"({"version":"9.9.9"})");
  // A version that is not a string counts as none, so package.json is asked next. The "neither"
  // folder has no such second file and ends with null.
  put(g / "numeric" / "zephub.manifest.json", R"({"version":3})");
  put(g / "numeric" / "package.json", R"({"version":"1.4.0"})");
  put(g / "neither" / "zephub.manifest.json", R"({"version":3})");
  // The text after the first object makes the whole manifest unreadable, so its "1.0.0" is not
  // used.
  put(g / "damaged" / "zephub.manifest.json", R"({"version":"1.0.0"} {})");
  kiv::write_recent(app, {{(g / "manifest").string(), "M", 3},
                          {(g / "numeric").string(), "N", {}},
                          {(g / "neither").string(), "X", 1},
                          {(g / "damaged").string(), "D", 1},
                          {(g / "deleted").string(), "Gone", 1}});
  auto listed = kiv::recent(app);
  ASSERT_TRUE(listed.ok());
  std::vector<core::Json> versions;
  for (auto& e : *listed) versions.push_back(e["version"]);
  // The order is that of the stored list. A deleted folder stays listed, with a null version.
  EXPECT_EQ(versions, (std::vector<core::Json>{"2.0.0", "1.4.0", nullptr, nullptr, nullptr}));
  // This entry was stored without a time, so the answer has no `opened` key either.
  EXPECT_EQ(core::compact((*listed)[1]), R"({"dir":")" + (g / "numeric").string() + R"(","name":"N","version":"1.4.0"})");
  EXPECT_EQ(core::compact((*listed)[0]),
            R"({"dir":")" + (g / "manifest").string() + R"(","name":"M","opened":3,"version":"2.0.0"})");
}

}  // namespace
