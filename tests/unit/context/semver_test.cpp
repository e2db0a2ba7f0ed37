/*
 * Checks semantic version parsing, formatting and comparison. Text goes through parse(), which
 * throws on malformed input, or try_parse(), which returns an empty result for the same input;
 * compare() then orders two parsed values by sign.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "context/config.hpp"

namespace {

using context::SemVer;

TEST(SemVer, ParsesAndFormatsBack) {
  // The last entry is the largest unsigned 64-bit number, so it must survive the round trip
  // unchanged. Build parts may start with zeros, as in "+001".
  const char* texts[] = {"0.4.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                         "1.0.0+001", "18446744073709551615.0.0"};
  for (const char* t : texts) EXPECT_EQ(SemVer::parse(t).to_string(), t);
  SemVer v = SemVer::parse("1.0.0-rc.1+build.5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "5"}));
}

TEST(SemVer, RefusesMalformedText) {
  // "1.2.3-01" is refused because numeric pre-release parts may not have leading zeros, and the
  // long number is one above the 64-bit maximum.
  const char* bad[] = {"0.4",       "0.4.0.1",  "", "1", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                       "1.2.3-a..b", "1.2.3-01", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-a_b", "-1.2.3",
                       "18446744073709551616.0.0", "1.2.x"};
  for (const char* t : bad) {
    EXPECT_THROW(SemVer::parse(t), std::runtime_error) << t;
    EXPECT_FALSE(SemVer::try_parse(t)) << t;
  }
}

TEST(SemVer, ComparesByPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"0.4.0",        "0.4.1",        "0.10.0",     "1.0.0-alpha", "1.0.0-alpha.1",
                           "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",        "2.0.0",        "2.1.0",      "2.1.1"};
  // Compares neighbours in both directions. Numbers compare by value, so "beta.2" is below
  // "beta.11".
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SemVer a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    EXPECT_LT(a.compare(b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(b.compare(a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build parts do not affect precedence.
  EXPECT_EQ(SemVer::parse("1.0.0+a").compare(SemVer::parse("1.0.0+b")), 0);
  EXPECT_EQ(SemVer::parse("1.0.0-rc.1").compare(SemVer::parse("1.0.0-rc.1")), 0);
}

}  // namespace
