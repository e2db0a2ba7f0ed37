#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "support/sanitizers.hpp"

namespace {

TEST(StrictJson, RefusesRepeatedKeysAndTrailingText) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"o":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":1}])", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}  )", true},
      {R"({"a":1}{})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::parse_strict(c.text).has_value(), c.readable) << c.text;
}

std::string nested_arrays(std::size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
  text += "1";
  return text + std::string(depth, '}');
}

// A value nested `depth` levels deep, built without recursion.
core::Json nested_value(std::size_t depth) {
  core::Json root = core::Json::array();
  core::Json* at = &root;
  for (std::size_t i = 1; i < depth; ++i) {
    at->push_back(core::Json::array());
    at = &at->back();
  }
  return root;
}

TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  ASSERT_EQ(core::kMaxDepth, 256u);
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {nested_arrays(256), true},
      {nested_arrays(257), false},
      {nested_arrays(100000), false},
      {nested_arrays(256, "1"), true},
      {nested_objects(256), true},
      {nested_objects(257), false},
      {"[" + nested_objects(255) + "]", true},
      {"[" + nested_objects(256) + "]", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(core::parse_strict(cases[i].text).has_value(), cases[i].readable) << "case " << i;
  }
  // Depth, not size: many shallow values are fine.
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += i ? ",[1]" : "[1]";
  wide += "]";
  auto parsed = core::parse_strict(wide);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 100000u);
}

TEST(StrictJson, TheLimitCanBeLifted) {
  // For a reader that checks what it takes out (the commands' arguments).
  EXPECT_FALSE(core::parse_strict(nested_arrays(100000)));
  auto deep = core::parse_strict(nested_arrays(100000), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(deep);
  EXPECT_TRUE(core::depth_exceeds(*deep, 99999));
  EXPECT_FALSE(core::depth_exceeds(*deep, 100000));
  EXPECT_FALSE(core::parse_strict(nested_arrays(3), 2));
  EXPECT_TRUE(core::parse_strict(nested_arrays(2), 2));
}

// A text nested too deep stops the reader at the first level past the
// limit: what follows is never read, and the reader says under which key of
// the outermost object it went too deep.
TEST(StrictJson, StopsAtTheFirstLevelPastTheLimit) {
  const std::string open(16 * 1024 * 1024, '[');
  struct Case {
    std::string text;
    bool readable;
    bool too_deep;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {nested_arrays(256), true, false, std::nullopt},
      {nested_arrays(257), false, true, std::nullopt},
      // Unclosed, and bytes that are no JSON further on: never reached.
      {open, false, true, std::nullopt},
      {nested_arrays(257) + "}}}", false, true, std::nullopt},
      {R"({"a":)" + open, false, true, "a"},
      {R"({"a":1,"b":{"c":)" + open, false, true, "b"},
      {R"({"a":)" + nested_arrays(255) + "}", true, false, std::nullopt},
      {R"({"a":)" + nested_arrays(256) + "}", false, true, "a"},
      {"[" + std::string(R"({"a":)") + open, false, true, std::nullopt},
      // Shallow text that is no JSON is not too deep.
      {"[[[", false, false, std::nullopt},
      {R"({"a":1,"a":2})", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto reading = core::read_strict(cases[i].text);
    EXPECT_EQ(reading.value.has_value(), cases[i].readable) << "case " << i;
    EXPECT_EQ(reading.too_deep, cases[i].too_deep) << "case " << i;
    EXPECT_EQ(reading.outer_key, cases[i].key) << "case " << i;
  }
  auto read = core::read_strict(R"({"a":[1,{"b":2}]})");
  ASSERT_TRUE(read.value);
  EXPECT_EQ(core::compact(*read.value), R"({"a":[1,{"b":2}]})");
}

TEST(StrictJson, MeasuresNestingWithoutRecursion) {
  EXPECT_EQ(core::depth_exceeds(core::Json(1), 0), false);
  EXPECT_EQ(core::depth_exceeds(core::Json::array(), 0), true);
  EXPECT_EQ(core::depth_exceeds(core::Json::array(), 1), false);
  EXPECT_EQ(core::depth_exceeds(core::Json{{"a", {1, {2, {3}}}}}, 3), true);
  EXPECT_EQ(core::depth_exceeds(core::Json{{"a", {1, {2, {3}}}}}, 4), false);
  core::Json deep = nested_value(100000);
  EXPECT_TRUE(core::depth_exceeds(deep, 256));
  EXPECT_FALSE(core::depth_exceeds(deep, 100000));
}

TEST(StrictJson, KeepsKeyOrderWhenWriting) {
  auto v = core::parse_strict(R"({"z":1,"a":[true,null],"m":"é"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(core::compact(*v), R"({"z":1,"a":[true,null],"m":"é"})");
  EXPECT_EQ(core::pretty(*v), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"m\": \"é\"\n}");
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / "zephrin-atomic-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto target = dir / "install.json";
  ASSERT_TRUE(core::write_atomic(target, "first").ok());
  ASSERT_TRUE(core::write_atomic(target, "second").ok());
  EXPECT_EQ(core::read_file(target).value(), "second");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  auto missing = core::write_atomic(dir / "no-such-folder" / "x.json", "x");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Url, ParsesAndResolves) {
  auto base = core::Url::parse("zephrin://localhost/");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->resolve("games/abc?x=1#top")->to_string(), "zephrin://localhost/games/abc?x=1#top");
  EXPECT_EQ(base->resolve("")->to_string(), "zephrin://localhost/");
  auto u = core::Url::parse("HTTP://Zephrin.Localhost:80/a%20b?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "zephrin.localhost");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->path, "/a%20b");
  EXPECT_EQ(core::percent_decode_lossy("/%61pi/%ff"), "/api/\xEF\xBF\xBD");
  EXPECT_EQ(core::percent_encode_all("a+b c"), "a%2Bb%20c");
  // A decoded NUL does not cut the rest of the path off.
  EXPECT_EQ(core::percent_decode_lossy("/a%00b/%ffc"), std::string("/a\0b/\xEF\xBF\xBD" "c", 9));
}

// Texts that GLib reads but that name no URL, or not the one they seem to:
// a NUL byte (GLib stops at it) and an "@" in the host (after the userinfo's).
TEST(Url, RefusesWhatIsNoUrl) {
  using namespace std::string_literals;
  auto base = core::Url::parse("zephrin://localhost/");
  ASSERT_TRUE(base);
  for (const std::string& text : {"https://a.test/b\0c"s, "https://a.test\0.evil.test/"s, "games/x.js\0.html"s,
                                  "h://@e@h:/p"s, "https://user@a.test@evil.test/"s, "//@x@y/"s}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::Url::parse(text));
    EXPECT_FALSE(base->resolve(text));
  }
}

// A URL without a host is written as it was read: no "//" that would make
// the start of its path a host.
TEST(Url, WritesAHostlessUrlAsRead) {
  for (const char* text : {"zephrin:foo/bar", "https:x/y", "zephrin:[c//a/b", "file:///tmp/a", "zephrin:///x",
                           "mailto:someone@example.test", "about:blank"}) {
    SCOPED_TRACE(text);
    auto u = core::Url::parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->to_string(), text);
    auto again = core::Url::parse(u->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->path, u->path);
  }
  // Dot segments can leave a path that begins with "//".
  for (const char* text : {"info:a/..//b/c", "zephrin:x/..//y"}) {
    SCOPED_TRACE(text);
    auto u = core::Url::parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "");
    auto again = core::Url::parse(u->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, "");
    EXPECT_EQ(again->path, u->path);
  }
}

// An IPv6 host keeps its brackets in the URL's text and origin, so both
// parse again as the same address.
TEST(Url, WritesAnIpv6HostInBrackets) {
  struct Case {
    const char* url;
    const char* text;
    const char* origin;
  };
  for (const Case& c : {Case{"http://[::1]:8080/a?b", "http://[::1]:8080/a?b", "http://[::1]:8080"},
                        Case{"https://[2001:DB8::7]/", "https://[2001:db8::7]/", "https://[2001:db8::7]"},
                        Case{"http://[::1]:80", "http://[::1]/", "http://[::1]"},
                        Case{"http://127.0.0.1:9/x", "http://127.0.0.1:9/x", "http://127.0.0.1:9"}}) {
    SCOPED_TRACE(c.url);
    auto u = core::Url::parse(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->to_string(), c.text);
    EXPECT_EQ(u->origin(), c.origin);
    auto again = core::Url::parse(u->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, u->host);
    auto resolved = u->resolve("c");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->host, u->host);
  }
}

}  // namespace

namespace {

// A command's argument text: repeated keys and escapes of half a surrogate
// pair pass, noted under the outermost key they are in (a command that reads
// that key fails); the text is mended in place and keeps its length. Files
// keep the strict reader, which refuses both.
TEST(ArgumentText, LetsThroughWhatOnlyTheReadKeysMayRefuse) {
  using Faults = std::vector<std::pair<std::string, std::string>>;
  const std::string half = core::kUnpairedSurrogate;
  struct Case {
    std::string text;
    std::string value;  // compact; empty: unreadable
    Faults faults;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", {}},
      {R"({"a":1,"a":2})", R"({"a":2})", {{"a", "duplicate field `a`"}}},
      {R"({"a":{"b":1,"b":2},"c":[{"d":0,"d":1}]})", R"({"a":{"b":2},"c":[{"d":1}]})",
       {{"a", "duplicate key `b`"}, {"c", "duplicate key `d`"}}},
      {R"({"a":"\ud83d"})", "{\"a\":\"\xEF\xBF\xBD\"}", {{"a", half}}},
      {R"({"a":"\ud83d\ude00x\udc00"})", "{\"a\":\"\xF0\x9F\x98\x80x\xEF\xBF\xBD\"}", {{"a", half}}},
      {R"({"\ud800":1,"b":{"\udfff":2}})", "{\"\xEF\xBF\xBD\":1,\"b\":{\"\xEF\xBF\xBD\":2}}", {{"b", half}}},
      {R"({"a":"\\ud800","b":"\ud800\ud800"})", "{\"a\":\"\\\\ud800\",\"b\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}",
       {{"b", half}}},
      {R"(["\ud800",1])", "[\"\xEF\xBF\xBD\",1]", {}},
      {R"({"a":"\ud800)", "", {}},
      {R"({"a":1,"a":2} x)", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    core::ArgumentReading arguments = core::read_arguments(text);
    EXPECT_EQ(text.size(), c.text.size());
    if (c.value.empty()) {
      EXPECT_FALSE(arguments.reading.value);
    } else {
      ASSERT_TRUE(arguments.reading.value);
      EXPECT_EQ(core::compact(*arguments.reading.value), c.value);
    }
    EXPECT_EQ(arguments.faults, c.faults);
    if (!c.faults.empty()) EXPECT_FALSE(core::parse_strict(c.text));
  }
}

}  // namespace

namespace {

// What both readers make of small texts, exactly: the values, the keys in
// the order they were first written, the last value of a repeated key (which
// the strict reader refuses), and the faults noted for the arguments.
TEST(ArgumentText, ReadsRepeatsOrderAndNestingExactly) {
  using Faults = std::vector<std::pair<std::string, std::string>>;
  const std::string open = std::string(256, '[');
  struct Case {
    std::string text;
    std::string value;  // compact; empty: unreadable
    Faults faults;
    bool strict;  // the strict reader takes it, and reads the same value
  };
  const Case cases[] = {
      {R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})", {}, true},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})", {{"b", "duplicate field `b`"}}, false},
      {R"({"b":1,"a":2,"b":3,"a":4,"b":5})", R"({"b":5,"a":4})",
       {{"b", "duplicate field `b`"}, {"a", "duplicate field `a`"}}, false},
      {R"({"a":{"x":1,"y":[2]},"b":0,"a":{"y":3}})", R"({"a":{"y":3},"b":0})", {{"a", "duplicate field `a`"}},
       false},
      {R"({"a":[{"k":1,"j":2,"k":{"n":null}}],"b":{"c":{"d":1,"d":2}}})",
       R"({"a":[{"k":{"n":null},"j":2}],"b":{"c":{"d":2}}})",
       {{"a", "duplicate key `k`"}, {"b", "duplicate key `d`"}}, false},
      // A repeat further in, then of the outer key itself: the first reason stays.
      {R"({"a":{"x":1,"x":2},"a":3})", R"({"a":3})", {{"a", "duplicate key `x`"}}, false},
      {R"({"a":{"b":1},"c":{"b":2},"":0,"":1})", R"({"a":{"b":1},"c":{"b":2},"":1})",
       {{"", "duplicate field ``"}}, false},
      {R"([{"a":1,"a":2},{"a":3}])", R"([{"a":2},{"a":3}])", {}, false},
      {R"({"a":[1,2.5,-3,18446744073709551615,true,null,"s"],"b":{}})",
       R"({"a":[1,2.5,-3,18446744073709551615,true,null,"s"],"b":{}})", {}, true},
      {R"({"a":1,"a":2)", "", {}, false},
      {R"({"a":)" + nested_arrays(255) + "}", R"({"a":)" + nested_arrays(255) + "}", {}, true},
      {R"({"a":1,"a":2,"b":)" + nested_arrays(256) + "}", "", {}, false},
      {R"({"a":1,"b":)" + open, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::string text = c.text;
    core::ArgumentReading arguments = core::read_arguments(text);
    std::optional<core::Json> strict = core::parse_strict(c.text);
    EXPECT_EQ(strict.has_value(), c.strict);
    if (c.value.empty()) {
      EXPECT_FALSE(arguments.reading.value);
      continue;
    }
    ASSERT_TRUE(arguments.reading.value);
    EXPECT_EQ(core::compact(*arguments.reading.value), c.value);
    EXPECT_EQ(arguments.faults, c.faults);
    if (strict) {
      EXPECT_EQ(core::compact(*strict), c.value);
    }
  }
  // Too deep: where, for both readers.
  std::string deep = R"({"a":1,"a":2,"b":)" + nested_arrays(256) + "}";
  core::ArgumentReading arguments = core::read_arguments(deep);
  EXPECT_TRUE(arguments.reading.too_deep);
  EXPECT_EQ(arguments.reading.outer_key, "b");
  EXPECT_TRUE(arguments.faults.empty());
  core::StrictReading strict = core::read_strict(R"({"a":1,"b":)" + open);
  EXPECT_TRUE(strict.too_deep);
  EXPECT_EQ(strict.outer_key, "b");
}

std::string numbered_key(std::size_t i) { return "k" + std::to_string(i); }

// An object of `keys` numbered keys with their numbers as values, then the
// first `repeats` of them again with their numbers plus one.
std::string many_keys(std::size_t keys, std::size_t repeats) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys + repeats; ++i) {
    std::size_t n = i < keys ? i : i - keys;
    text += (i ? ",\"" : "\"") + numbered_key(n) + "\":" + std::to_string(i < keys ? n : n + 1);
  }
  return text + "}";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// As many keys as 4 MiB of arguments can hold are read in a time that grows
// with their number, not its square (which took minutes), and in their order.
TEST(ArgumentText, ReadsAnObjectOfManyKeysInLinearTime) {
#if ZEPHRIN_UNDER_ASAN || ZEPHRIN_UNDER_TSAN
  // A quarter as many under a sanitizer, which slows every access many times
  // over: the old reader's square still takes far longer than the bound.
  constexpr std::size_t kKeys = 100000, kRepeats = 50000;
#else
  constexpr std::size_t kKeys = 400000, kRepeats = 200000;
#endif
  const double bound = 30;  // seconds; a few tenths of one are expected
  struct Case {
    std::size_t keys, repeats;
  };
  for (const Case& c : {Case{kKeys, 0}, Case{kRepeats, kRepeats}}) {
    SCOPED_TRACE(c.repeats);
    std::string text = many_keys(c.keys, c.repeats);
    auto start = std::chrono::steady_clock::now();
    core::ArgumentReading arguments = core::read_arguments(text);
    EXPECT_LT(seconds_since(start), bound);
    ASSERT_TRUE(arguments.reading.value);
    const core::Json& value = *arguments.reading.value;
    ASSERT_EQ(value.size(), c.keys);
    std::size_t i = 0;
    for (const auto& [key, v] : value.items()) {
      ASSERT_EQ(key, numbered_key(i));
      ASSERT_EQ(v, i < c.repeats ? i + 1 : i);
      ++i;
    }
    ASSERT_EQ(arguments.faults.size(), c.repeats);
    for (std::size_t r = 0; r < c.repeats; ++r) {
      ASSERT_EQ(arguments.faults[r].first, numbered_key(r));
      ASSERT_EQ(arguments.faults[r].second, "duplicate field `" + numbered_key(r) + "`");
    }
  }
  // The strict reader: all of them, or a repeat of the first one at the end refused.
  std::string text = many_keys(kKeys, 0);
  auto start = std::chrono::steady_clock::now();
  std::optional<core::Json> strict = core::parse_strict(text);
  EXPECT_LT(seconds_since(start), bound);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->size(), kKeys);
  EXPECT_EQ(strict->begin().key(), numbered_key(0));
  EXPECT_EQ((--strict->end()).key(), numbered_key(kKeys - 1));
  text.back() = ',';
  text += "\"k0\":1}";
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core::parse_strict(text));
  EXPECT_LT(seconds_since(start), bound);
}

}  // namespace
