#include "protocol/target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Target, RawDecodedAndWhetherDecodingReplacedBytes) {
  struct Case {
    std::string uri;
    std::string raw;
    std::string decoded;
    bool replaced;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"zephrin://localhost/a/b.js?v=1#x", "/a/b.js", "/a/b.js", false},
      {"zephrin://localhost", "/", "/", false},
      {"zephrin://localhost/%61pi/x", "/%61pi/x", "/api/x", false},
      {"zephrin://localhost/caf%C3%A9", "/caf%C3%A9", "/caf\xC3\xA9", false},
      // A U+FFFD that the page wrote itself is the character, not a repair.
      {"zephrin://localhost/%EF%BF%BD.bin", "/%EF%BF%BD.bin", "/" + fffd + ".bin", false},
      // NUL is kept in the decoded path; the path checks refuse it.
      {"zephrin://localhost/a%00b", "/a%00b", std::string("/a\0b", 4), false},
      {"zephrin://localhost/%ff.bin", "/%ff.bin", "/" + fffd + ".bin", true},
      {"zephrin://localhost/%fe.bin", "/%fe.bin", "/" + fffd + ".bin", true},
      {"zephrin://localhost/%C3", "/%C3", "/" + fffd, true},
      {"zephrin://localhost/%00%ff", "/%00%ff", std::string("/\0", 2) + fffd, true},
  };
  for (const Case& c : cases) {
    protocol::Target t = protocol::target_of(c.uri);
    EXPECT_EQ(t.raw_path, c.raw) << c.uri;
    EXPECT_EQ(t.decoded_path, c.decoded) << c.uri;
    EXPECT_EQ(t.replaced, c.replaced) << c.uri;
  }
}

}  // namespace
