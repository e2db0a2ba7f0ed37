#pragma once
// Absolute URLs: parsing, relative resolution and the pieces the program
// compares (scheme in lower case, host, port, path, query, fragment).
// Percent-encoding is kept as written.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;    // empty when the URL has none
  std::optional<int> port;  // none when absent or the scheme's default
  std::string path;    // as written (still percent-encoded)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Url> parse(std::string_view text);
  // As parse(); a text that is no URL gives the parser's reason.
  static Result<Url> parse_or_reason(std::string_view text);
  // Resolves `reference` against this URL by the rules of relative resolution.
  std::optional<Url> resolve(std::string_view reference) const;
  std::string to_string() const;
  // scheme://host[:port] (or scheme: for URLs without a host)
  std::string origin() const;
};

// Percent-decoding to the bytes written, whatever they are (NUL included).
std::string percent_decode(std::string_view text);

// Percent-decoding; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Every byte but ASCII letters and digits written as %XX (upper-case hex).
std::string percent_encode_all(std::string_view text);

// Replaces bytes that are not valid UTF-8 by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8 (utf8_lossy leaves them as they are).
bool valid_utf8(std::string_view bytes);

}  // namespace core
