/*
 * Checks the URL patterns that decide which remote addresses a grant covers. A pattern string is
 * split into components when a UrlPattern is constructed, which throws if it cannot be read; an
 * address is split into the same components by UrlComponents, which reports failure through
 * valid() instead. matches() then needs the components to agree, and takes either the address text
 * or a split made earlier. The tests go from the grant patterns through defaults and wildcards to
 * a comparison with std::regex, and end with the split itself.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include "context/url_pattern.hpp"

namespace {

using context::UrlPattern;

// Shared by the grant pattern test and ManyWildcardsInARow.
struct PatternCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesTheGrantPatterns) {
  const PatternCase cases[] = {
      // Custom scheme with a host: any path, query and fragment, no port.
      {"zephrin://localhost/*", "zephrin://localhost/", true},
      {"zephrin://localhost/*", "zephrin://localhost", false},  // no path at all
      {"zephrin://localhost/*", "zephrin://localhost/games/x/index.html?a=1#top", true},
      {"zephrin://localhost/*", "zephrin://localhost:8080/", false},
      {"zephrin://localhost/*", "zephrin://other/", false},
      {"zephrin://localhost/*", "kiv-launcher://localhost/", false},
      {"zephrin://localhost/app-settings/*", "zephrin://localhost/app-settings/", true},
      {"zephrin://localhost/app-settings/*", "zephrin://localhost/app-settings/general#x", true},
      {"zephrin://localhost/app-settings/*", "zephrin://localhost/app-settings", false},
      {"zephrin://localhost/app-settings/*", "zephrin://localhost/", false},
      // http forms: the default port only, any path.
      {"http://zephrin.localhost/*", "http://zephrin.localhost/", true},
      {"http://zephrin.localhost/*", "http://zephrin.localhost", true},
      {"http://zephrin.localhost/*", "http://ZEPHRIN.localhost/a?b#c", true},
      {"http://zephrin.localhost/*", "http://zephrin.localhost:80/x", true},
      {"http://zephrin.localhost/*", "http://zephrin.localhost:8080/x", false},
      {"http://zephrin.localhost/*", "https://zephrin.localhost/x", false},
      {"http://zephrin.localhost/*", "http://zephrin.localhost.evil.test/", false},
      {"http://zephrin.localhost/*", "http://user:pw@zephrin.localhost/", true},
      {"http://zephrin.localhost/app-settings/*", "http://zephrin.localhost/app-settings/general", true},
      {"http://zephrin.localhost/app-settings/*", "http://zephrin.localhost/app-settings/../games", false},
      {"http://zephrin.localhost/app-settings/*", "http://zephrin.localhost/", false},
      {"http://zephrin.localhost/app-settings/*", "http://zephrin.localhost/app-settingsX/", false},
      // The editor server: any port, http only.
      {"http://localhost:*/*", "http://localhost:5173/", true},
      {"http://localhost:*/*", "http://localhost:1/editor/index.html?x=1#y", true},
      {"http://localhost:*/*", "http://localhost/", true},
      {"http://localhost:*/*", "https://localhost:5173/", false},
      {"http://localhost:*/*", "http://localhost.evil.test:5173/", false},
      {"http://localhost:*/*", "http://127.0.0.1:5173/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:49152/a/b?c#d", true},
      {"http://127.0.0.1:*/*", "https://127.0.0.1:49152/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.2:49152/", false},
      // Not absolute addresses: nothing matches.
      {"http://localhost:*/*", "localhost:5173", false},
      {"http://localhost:*/*", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlPattern(c.pattern).matches(c.url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, AddsTheThreeDefaults) {
  struct DefaultsCase {
    const char* pattern;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  // A query or fragment that is missing or empty becomes "*", and so does a path that is missing
  // or just "/". A path with more in it is kept literally: "/a?#" gives "/a" with both other parts
  // open, whereas "/a?q=1#h" fixes all three.
  const DefaultsCase cases[] = {
      {"https://example.test", "*", "*", "*"},
      {"https://example.test/", "*", "*", "*"},
      {"https://example.test/a", "/a", "*", "*"},
      {"https://example.test/a?", "/a", "*", "*"},
      {"https://example.test/a?#", "/a", "*", "*"},
      {"https://example.test/a?q=1#h", "/a", "q=1", "h"},
  };
  for (const auto& c : cases) {
    UrlPattern p(c.pattern);
    EXPECT_EQ(p.component(UrlPattern::Pathname), c.pathname) << c.pattern;
    EXPECT_EQ(p.component(UrlPattern::Search), c.search) << c.pattern;
    EXPECT_EQ(p.component(UrlPattern::Hash), c.hash) << c.pattern;
  }
  // Without the defaults a query or fragment would stop these from matching.
  EXPECT_TRUE(UrlPattern("https://example.test/a").matches("https://example.test/a?x=1#f"));
  // The default fills in whole components only. The path was given as "/a", so it has to match
  // exactly and does not extend to paths below it.
  EXPECT_FALSE(UrlPattern("https://example.test/a").matches("https://example.test/a/b"));
  EXPECT_TRUE(UrlPattern("https://example.test").matches("https://example.test/any/path"));
  // A query that is written in the pattern is literal and no longer open.
  EXPECT_FALSE(UrlPattern("https://example.test/a?q=1").matches("https://example.test/a?q=2"));
}

TEST(UrlPattern, ReadsComponents) {
  UrlPattern p("http://localhost:*/*");
  EXPECT_EQ(p.component(UrlPattern::Protocol), "http");
  EXPECT_EQ(p.component(UrlPattern::Hostname), "localhost");
  EXPECT_EQ(p.component(UrlPattern::Port), "*");
  EXPECT_EQ(p.component(UrlPattern::Pathname), "/*");
  // A user name left out of the pattern is open, which is why an address with "user:pw@" still
  // matches a grant pattern.
  EXPECT_EQ(p.component(UrlPattern::Username), "*");
  // A host without a port means the default port; the default port is no port.
  EXPECT_EQ(UrlPattern("http://zephrin.localhost/*").component(UrlPattern::Port), "");
  // 80 is the default port of http, so it is stored as the empty string, just as an address with
  // ":80" is. Both spellings compare equal that way.
  EXPECT_EQ(UrlPattern("http://a.test:80/*").component(UrlPattern::Port), "");
  // Scheme and host are lowered when the pattern is read, so they can be compared with the lowered
  // components of an http address.
  EXPECT_EQ(UrlPattern("HTTP://A.Test:8080/*").component(UrlPattern::Protocol), "http");
  EXPECT_EQ(UrlPattern("HTTP://A.Test:8080/*").component(UrlPattern::Hostname), "a.test");
  EXPECT_EQ(UrlPattern("http://a.test:8080/*").component(UrlPattern::Port), "8080");
}

// A named segment takes one or more characters but not the delimiter of its component, which is
// "." in a host and "/" in a path. ":sub" therefore takes "www" but not "a.b", and ":id" takes
// "abc" but neither "a/b" nor the empty text in "//".
TEST(UrlPattern, NamedSegmentsStopAtTheirDelimiter) {
  UrlPattern p("https://:sub.example.test/games/:id/play");
  EXPECT_TRUE(p.matches("https://www.example.test/games/abc/play"));
  EXPECT_FALSE(p.matches("https://a.b.example.test/games/abc/play"));
  EXPECT_FALSE(p.matches("https://www.example.test/games/a/b/play"));
  EXPECT_FALSE(p.matches("https://www.example.test/games//play"));
}

// Many wildcards against a long address that they do not match: a matcher
// that tries every split of the text would not finish before the test's
// time limit; these take milliseconds.
TEST(UrlPattern, ManyWildcardsAgainstALongAddressFinish) {
  // The long run contains no "b", so the mismatch shows only at the last literal, after the
  // wildcards could have divided the letters in a huge number of ways. One "b" at the end turns
  // the same input into a match.
  const std::string long_run(4096, 'a');
  EXPECT_FALSE(UrlPattern("https://h.test/*a*a*a*a*a*a*a*a*a*b").matches("https://h.test/" + long_run));
  EXPECT_TRUE(UrlPattern("https://h.test/*a*a*a*a*a*a*a*a*a*b").matches("https://h.test/" + long_run + "b"));

  // Twelve named segments against one segment of 200 characters.
  const std::string named = "https://h.test/:a:b:c:d:e:f:g:h:i:j:k:l/x";
  // Twelve names share 200 characters with at least one each, which allows as many divisions as
  // there are ways to choose 11 of the 199 gaps. The first address fails only at the final "y".
  const std::string segment(200, 's');
  EXPECT_FALSE(UrlPattern(named).matches("https://h.test/" + segment + "/y"));
  EXPECT_TRUE(UrlPattern(named).matches("https://h.test/" + segment + "/x"));
  EXPECT_FALSE(UrlPattern(named).matches("https://h.test/sssssssssss/x"));  // eleven: one too few

  // The same in a host name, where ":name" stops at ".".
  const std::string host = std::string(300, 'w') + ".test";
  EXPECT_FALSE(UrlPattern("https://:a:b:c:d:e:f:g:h:i:j.example/*").matches("https://" + host + "/"));
  EXPECT_TRUE(UrlPattern("https://:a:b:c:d:e:f:g:h:i:j.test/*").matches("https://" + host + "/"));
}

// The matcher against a regular expression that says the same, on every small
// path pattern made of literals, "*" and ":name" and many small paths.
TEST(UrlPattern, PathsMatchLikeTheirRegularExpression) {
  // A constant seed makes each run produce the same patterns and paths, so a failure can be
  // repeated. The generator is used with "%" and not with a standard distribution, whose results
  // may differ between library implementations.
  std::mt19937 random(14);
  // The two arrays are parallel: index k picks a piece and the expression that means the same. The
  // code below also relies on the positions, with 2 as "/", 3 as "*" and 4 as ":n", so reordering
  // them changes its conditions.
  const char* pieces[] = {"a", "b", "/", "*", ":n"};
  const char* as_regex[] = {"a", "b", "/", ".*", "[^/]+"};
  const char alphabet[] = {'a', 'b', '/'};
  for (int round = 0; round < 400; ++round) {
    std::string pattern = "/", regex = "/";
    // At least one piece is added. A bare "/" would be read as an open path by the pattern but as
    // a literal "/" by the expression, and the two would disagree.
    int count = 1 + static_cast<int>(random() % 6);
    // The pattern already starts with "/", which is piece 2.
    std::size_t previous = 2;
    for (int i = 0; i < count; ++i) {
      std::size_t k = random() % 5;
      // A "*" right after a wildcard would be a modifier, and a letter right
      // after ":n" would lengthen the name.
      if ((k == 3 && previous >= 3) || (k < 2 && previous == 4)) k = 2;
      pattern += pieces[k];
      regex += as_regex[k];
      previous = k;
    }
    UrlPattern compiled("https://h.test" + pattern);
    std::regex expected(regex);
    for (int v = 0; v < 40; ++v) {
      // The path has up to eight further characters, drawn only from "a", "b" and "/". It contains
      // nothing that reading an address would rewrite, such as dots or backslashes, so the
      // expression sees the same text as the pattern.
      std::string path = "/";
      int length = static_cast<int>(random() % 9);
      for (int i = 0; i < length; ++i) path += alphabet[random() % 3];
      // regex_match has to cover the whole path, as the pattern does. 400 patterns with 40 paths
      // each give 16000 comparisons.
      EXPECT_EQ(compiled.matches("https://h.test" + path), std::regex_match(path, expected))
          << pattern << " vs " << path;
    }
  }
}

// Wildcards and segments in a row: each address is decided by one walk over
// it, so a long address that almost matches ends as soon as a short one.
TEST(UrlPattern, ManyWildcardsInARow) {
  const std::string as(3000, 'a');
  const PatternCase cases[] = {
      {"https://h.test/*a*a*a*a*a*a*a*a*b", "https://h.test/aaaaaaaaab", true},
      {"https://h.test/*a*a*a*a*a*a*a*a*b", "https://h.test/aaaaaaab", false},
      {"https://h.test/*:x-*:y-*:z/c", "https://h.test/a-b-c/c", true},
      {"https://h.test/*:x-*:y-*:z/c", "https://h.test/a-b/c", false},
      {"https://h.test/*:x-*:y-*:z/c", "https://h.test/a-b-/c", false},
      {"https://h.test/:x/*/:y", "https://h.test/a//b", true},
      {"https://h.test/:x/*/:y", "https://h.test/a/b", false},
      {"https://*.:a.*.:b.test/", "https://w.x.y.z.test/", true},
      {"https://*.:a.*.:b.test/", "https://x.test/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlPattern(c.pattern).matches(c.url), c.matches) << c.pattern << " " << c.url;
  UrlPattern many("https://h.test/*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(many.matches("https://h.test/" + as));
  EXPECT_TRUE(many.matches("https://h.test/" + as + "b"));
  std::string dashes;
  // Builds 3000 characters in which a dash follows each letter. A dash does not end a named
  // segment in a path, so each name could stop at very many places.
  for (int i = 0; i < 1500; ++i) dashes += "a-";
  UrlPattern segments("https://h.test/*:a-*:b-*:c-*:d-*:e-*:f-*:g/x");
  // Everything up to the last literal can be made to fit, and only "/y" against "/x" decides.
  EXPECT_FALSE(segments.matches("https://h.test/" + dashes + "/y"));
  EXPECT_TRUE(segments.matches("https://h.test/" + dashes + "b/x"));
}

TEST(UrlPattern, RefusesWhatItCannotRead) {
  // Among these are texts without a scheme, a blank in the host, a port with a letter and one
  // above 65535. The group, brace and "*+" forms are pattern syntax that is refused rather than
  // read as literal text.
  for (const char* bad : {"/relative/*", "*.example.test/x", "", "://x/", "http://exa mple.test/",
                          "http://a.test:80a/", "http://a.test:99999/", "http://a.test/(\\d+)", "http://a.test/{x}?",
                          "http://a.test/*+", "ht_tp://a.test/"}) {
    EXPECT_THROW(UrlPattern{bad}, std::runtime_error) << bad;
  }
  try {
    UrlPattern("/relative");
  } catch (const std::runtime_error& e) {
    // The message has to contain the pattern, so that a reader can tell which one was refused.
    EXPECT_NE(std::string(e.what()).find("/relative"), std::string::npos);
  }
}

// An address is split once and tested against many patterns; the split must
// read it as a single match would: rewritten components (case, "\", default
// and zero-led ports, dot segments) and untouched ones alike.
TEST(UrlPattern, SplitsAnAddressOnceAsAMatchReadsIt) {
  using context::UrlComponents;
  struct SplitCase {
    const char* url;
    const char* protocol;
    const char* username;
    const char* password;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  // Rewriting depends on the scheme. For http, port "0080" is read as 80 and dropped as the
  // default, "/A/./b/../c" becomes "/A/c", and backslashes turn into "/" in the path but stay in
  // the query and fragment. A custom scheme is itself lowered but keeps its host and path as
  // written, as "LocalHost" and "/A/../B" show. In "u:p:q" the first colon separates user and
  // password, and the rest belongs to the password.
  const SplitCase cases[] = {
      {"http://127.0.0.1:5173/editor/index.html?x=1", "http", "", "", "127.0.0.1", "5173", "/editor/index.html", "x=1",
       ""},
      {"HTTP://Zephrin.LocalHost:0080/A/./b/../c?Q#H", "http", "", "", "zephrin.localhost", "", "/A/c", "Q", "H"},
      {"https://h.test:08443", "https", "", "", "h.test", "8443", "/", "", ""},
      {"https://h.test:443/x", "https", "", "", "h.test", "", "/x", "", ""},
      {"http:\\\\h.test\\a\\b?c\\d#e\\f", "http", "", "", "h.test", "", "/a/b", "c\\d", "e\\f"},
      {"http:h.test/a", "http", "", "", "h.test", "", "/a", "", ""},
      {"http://u:p:q@h.test/", "http", "u", "p:q", "h.test", "", "/", "", ""},
      {"http://[::1]:8080/", "http", "", "", "[::1]", "8080", "/", "", ""},
      {"zephrin://LocalHost/A/../B?#", "zephrin", "", "", "LocalHost", "", "/A/../B", "", ""},
      {"Kiv-Launcher://localhost", "kiv-launcher", "", "", "localhost", "", "", "", ""},
      {"about:blank", "about", "", "", "", "", "blank", "", ""},
      {"file:///tmp/x", "file", "", "", "", "", "/tmp/x", "", ""},
  };
  for (const auto& c : cases) {
    UrlComponents u(c.url);
    // Fatal, since the components of an address that could not be split say nothing.
    ASSERT_TRUE(u.valid()) << c.url;
    EXPECT_EQ(u[UrlPattern::Protocol], c.protocol) << c.url;
    EXPECT_EQ(u[UrlPattern::Username], c.username) << c.url;
    EXPECT_EQ(u[UrlPattern::Password], c.password) << c.url;
    EXPECT_EQ(u[UrlPattern::Hostname], c.hostname) << c.url;
    EXPECT_EQ(u[UrlPattern::Port], c.port) << c.url;
    EXPECT_EQ(u[UrlPattern::Pathname], c.pathname) << c.url;
    EXPECT_EQ(u[UrlPattern::Search], c.search) << c.url;
    EXPECT_EQ(u[UrlPattern::Hash], c.hash) << c.url;
  }
  for (const char* bad : {"", ":x", "1http://h/", "ht_tp://h/", "http://", "http://h:8o/", "http://h:70000/",
                          "http://[::1/", "http://[::1]x/"}) {
    // Construction does not throw on a bad address, unlike that of a pattern. Callers learn of it
    // from valid().
    UrlComponents u(bad);
    EXPECT_FALSE(u.valid()) << bad;
    // Even a pattern with an open scheme and host must not match an address that failed to split.
    EXPECT_FALSE(UrlPattern("*://*").matches(u)) << bad;
  }
  // One split against several patterns decides as each pattern alone does.
  const char* patterns[] = {"http://zephrin.localhost/*", "http://localhost:*/*", "http://127.0.0.1:*/*",
                            "https://*.test/*", "zephrin://localhost/*", "http://zephrin.localhost/a/*"};
  for (const auto& c : cases) {
    UrlComponents u(c.url);
    for (const char* p : patterns) {
      UrlPattern pattern(p);
      // Both sides come from the same pattern, so this shows only that the two ways of calling
      // matches() agree, over 12 addresses and 6 patterns. Whether the answers are right rests on
      // the component checks above and on the grant cases.
      EXPECT_EQ(pattern.matches(u), pattern.matches(std::string_view(c.url))) << p << " vs " << c.url;
    }
  }
}

}  // namespace
