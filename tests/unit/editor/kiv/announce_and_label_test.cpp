/*
 * Pins two text conversions that need no running server: a folder path into a window label, and a
 * line of server output into a kind with an optional name and URL. Labels are checked against a
 * known value and against the hash function itself, lines against a table.
 */
#include <gtest/gtest.h>

#include "editor/kiv/server.hpp"
#include "editor/kiv/window_label.hpp"

namespace {

TEST(WindowLabel, HashesTheFolderTextAsGiven) {
  EXPECT_EQ(kiv::window_label("/tmp/demo"), "game-f1e9e0b91720f74f");
  // Not normalised: a trailing slash is another folder text, another window.
  EXPECT_NE(kiv::window_label("/tmp/demo/"), kiv::window_label("/tmp/demo"));
  // The 0xFF byte ends the text: "ab" + 0xFF is not "a" + 0xFF with a "b" key.
  EXPECT_NE(kiv::window_label(""), kiv::window_label(std::string(1, '\0')));
}

TEST(WindowLabel, IsLowerCaseHexWithoutLeadingZeros) {
  for (std::string dir : {std::string("/"), std::string("/home/a/game"), std::string("/tmp/ünïcode"), std::string("C:/x"), std::string(100, 'x')}) {
    std::string label = kiv::window_label(dir);
    ASSERT_EQ(label.rfind("game-", 0), 0u) << dir;
    std::string hex = label.substr(5);
    ASSERT_FALSE(hex.empty());
    // The hash has 64 bits, so it takes at most 16 digits; without padding a small one is shorter.
    EXPECT_LE(hex.size(), 16u);
    EXPECT_NE(hex[0], '0') << dir;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << dir;
    EXPECT_EQ(std::stoull(hex, nullptr, 16), kiv::siphash13(0, 0, dir + std::string(1, '\xff')));
  }
}

TEST(AnnounceLine, RecognisesStartedAndRunningLines) {
  using Kind = kiv::Announce::Kind;
  const std::string U = "http://127.0.0.1:4173/";
  struct Case {
    std::string line;
    Kind kind;
    std::string name, url;
  };
  // The name runs to the last ` at `, less a closing bracketed part: `A walk at the park (x)`
  // gives `A walk at the park`, where stopping at the first ` at ` would give `A walk`. Spaces
  // around the URL are dropped, and `KIV:` needs a space after it.
  const Case cases[] = {
      {"KIV: My Game (beta) at " + U + " ", Kind::Started, "My Game", U},
      {"KIV: Game at " + U, Kind::Started, "Game", U},
      {"KIV: A walk at the park (x) at " + U, Kind::Started, "A walk at the park", U},
      {"KIV:  Spaced (y) at " + U, Kind::Started, " Spaced", U},  // the name is not trimmed
      {"KIV: starting", Kind::Other, "", ""},
      {"KIV:ready at " + U, Kind::Other, "", ""},
      {"KIV is already running for this game at " + U + "  ", Kind::AlreadyRunning, "", U},
      {"note: already running for this game at  " + U, Kind::AlreadyRunning, "", U},
      {"KIV: the game folder /g is not trusted yet.", Kind::Other, "", ""},
      {"", Kind::Other, "", ""},
      {"KIV:", Kind::Other, "", ""},
  };
  for (const auto& c : cases) {
    auto a = kiv::classify_line(c.line);
    EXPECT_EQ(a.kind, c.kind) << c.line;
    EXPECT_EQ(a.name, c.name) << c.line;
    EXPECT_EQ(a.url, c.url) << c.line;
  }
}

}  // namespace
