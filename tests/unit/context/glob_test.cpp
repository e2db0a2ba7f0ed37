/*
 * Checks the glob matcher that window labels are tested with. Constructing a Glob reads the
 * pattern and throws on a malformed one, so matches() is only reached with a valid pattern and
 * answers for the label as a whole. text() gives the pattern back, which the gate tests use to
 * name a grant's group.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "context/glob.hpp"

namespace {

struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

TEST(Glob, MatchesWholeLabelCaseSensitively) {
  // "*" may stand for nothing, so "game-*" takes "game-" but not "game". In "a*c" against "acbc"
  // the star has to reach past the first "c".
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"kiv-launcher", "kiv-launcher", true},
      {"kiv-launcher", "kiv-launcher-2", false},
      {"kiv-launcher", "xkiv-launcher", false},
      {"game-*", "game-", true},
      {"game-*", "game-9f3a0c11d2e4b5a6", true},
      {"game-*", "game", false},
      {"game-*", "Game-1", false},
      {"game-*", "my-game-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcd", false},
      {"a*c", "acbc", true},
      {"g?me", "game", true},
      {"g?me", "gme", false},
      {"g?me", "gaame", false},
      {"game-[0-9a-f]", "game-c", true},
      {"game-[0-9a-f]", "game-g", false},
      {"game-[!0-9]", "game-x", true},
      {"game-[!0-9]", "game-5", false},
      {"[]]", "]", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"**", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context::Glob(c.pattern).matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(Glob, RefusesMalformedPatterns) {
  // An unclosed class, an unclosed range, a trailing escape and a reversed range.
  for (const char* bad : {"game-[", "[a-", "x\\", "[z-a]"}) {
    EXPECT_THROW(context::Glob{bad}, std::runtime_error) << bad;
  }
}

TEST(Glob, KeepsItsText) { EXPECT_EQ(context::Glob("game-*").text(), "game-*"); }

}  // namespace
