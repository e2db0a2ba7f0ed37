/*
 * Cuts a URI down in order: fragment, then scheme and host, then query; what remains is the raw
 * path, which is decoded last.
 */
#include "protocol/target.hpp"

#include "core/url.hpp"

namespace protocol {

Target target_of(std::string_view uri) {
  std::size_t fragment = uri.find('#');
  if (fragment != std::string_view::npos) uri = uri.substr(0, fragment);
  std::size_t authority = uri.find("://");
  std::size_t qmark = uri.find('?');
  if (authority != std::string_view::npos && (qmark == std::string_view::npos || authority < qmark)) {
    std::size_t path_start = uri.find_first_of("/?", authority + 3);
    uri = path_start == std::string_view::npos ? std::string_view() : uri.substr(path_start);
  }
  Target t;
  qmark = uri.find('?');
  if (qmark != std::string_view::npos) {
    t.query = std::string(uri.substr(qmark + 1));
    uri = uri.substr(0, qmark);
  }
  t.raw_path = uri.empty() ? "/" : std::string(uri);
  std::string bytes = core::percent_decode(t.raw_path);
  t.decoded_path = core::utf8_lossy(bytes);
  // U+FFFD sent as valid UTF-8 (%EF%BF%BD) decodes unchanged and leaves this false.
  t.replaced = t.decoded_path != bytes;
  return t;
}

}  // namespace protocol
