/*
 * Table tests pin down two decisions about a URL: whether it belongs to the application itself,
 * and which address, if one, to open outside it. Both loops parse the row's URL first and pass the
 * parsed form on, so a row that does not parse ends its test.
 */
#include "protocol/navigation.hpp"

#include <gtest/gtest.h>

namespace {

using zephrin_desktop::external_target;
using zephrin_desktop::is_local;

TEST(Navigation, IsLocal) {
  struct Case {
    const char* url;
    bool local;
  };
  // Scheme and host match in either letter case, and the zephrin scheme is local with other hosts
  // too, while zephrin.localhost counts only over plain http and only as the whole host name. A
  // blob URL takes the verdict of the URL inside it, one level deep: blob:zephrin: is local,
  // blob:blob:zephrin: is not.
  const Case cases[] = {
      {"zephrin://localhost/games/x", true},
      {"ZEPHRIN://other/x", true},
      {"http://zephrin.localhost/x", true},
      {"HTTP://Zephrin.Localhost/x", true},
      {"https://zephrin.localhost/x", false},
      {"http://zephrin.localhost.evil.example/x", false},
      {"http://localhost/x", false},
      {"about:blank", true},
      {"blob:zephrin://localhost/1234", true},
      {"blob:http://zephrin.localhost/1234", true},
      {"blob:http://127.0.0.1:8080/1234", false},  // made by an outside page
      {"blob:https://zephrin.localhost/1234", false},
      {"blob:null/1234", false},
      {"blob:blob:zephrin://localhost/1234", false},
      {"filesystem:zephrin://localhost/temporary/x", false},  // WebKitGTK makes none
      {"filesystem:https://example.com/temporary/x", false},
      {"data:text/html,hi", true},
      {"https://example.com/", false},
      {"mailto:someone@example.com", false},
      {"kiv-launcher://localhost/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto url = core::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_local(*url), c.local) << c.url;
  }
}

TEST(Navigation, ExternalTargets) {
  struct Case {
    const char* remote;
    const char* url;
    const char* target;  // null: nothing is opened
  };
  // A local URL moves to the remote's origin with its path, query and fragment. The remote's own
  // path is dropped: /base/path with /games/abc gives /games/abc, not /base/path/games/abc.
  // Outside http and https URLs come back unchanged.
  const Case cases[] = {
      {"https://hub.example", "zephrin://localhost/games/abc?x=1#y", "https://hub.example/games/abc?x=1#y"},
      {"https://hub.example/base/path", "zephrin://localhost/games/abc", "https://hub.example/games/abc"},
      {"http://127.0.0.1:8080", "http://zephrin.localhost/x", "http://127.0.0.1:8080/x"},
      {"https://hub.example", "zephrin://localhost/", "https://hub.example/"},
      {"https://hub.example", "https://example.com/page?q=1", "https://example.com/page?q=1"},
      {"https://hub.example", "https://zephrin.localhost/x", "https://zephrin.localhost/x"},
      {"https://hub.example", "http://example.com/", "http://example.com/"},
      {"https://hub.example", "mailto:someone@example.com", nullptr},
      {"https://hub.example", "file:///etc/passwd", nullptr},
      {"https://hub.example", "blob:zephrin://localhost/1234", nullptr},
      {"https://hub.example", "blob:https://example.com/1234", nullptr},
      {"https://hub.example", "about:blank", nullptr},
      {"not a url", "zephrin://localhost/x", nullptr},
  };
  for (const auto& c : cases) {
    auto url = core::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    // The remote goes in as plain text, so the row with an unusable remote reaches the function
    // and must yield no target.
    auto target = external_target(c.remote, *url);
    if (c.target) {
      ASSERT_TRUE(target) << c.url;
      EXPECT_EQ(*target, c.target);
    } else {
      EXPECT_FALSE(target) << c.url << " -> " << target.value_or("");
    }
  }
}

}  // namespace
