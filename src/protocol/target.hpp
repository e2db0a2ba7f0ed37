#pragma once
// The pieces of a scheme request's URI that routing looks at.
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

struct Target {
  std::string raw_path;      // as the webview sent it, still percent-encoded; "/" when empty
  std::string decoded_path;  // percent-decoded, bad UTF-8 replaced by U+FFFD
  // True when decoding replaced bytes that are not UTF-8: the decoded path
  // then stands for several raw paths (%ff and %fe both give U+FFFD).
  bool replaced = false;
  std::optional<std::string> query;  // after '?', also when empty
};

// Splits a URI (scheme://host/path?query#fragment, or a bare path) into the
// raw path, the decoded path and the query. The host is ignored.
Target target_of(std::string_view uri);

}  // namespace protocol
