/*
 * Finds answer headers by a linear scan in stored order, so repeated names stay separate entries.
 */
#include "core/http_message.hpp"

#include <strings.h>

namespace core::http {

bool same_header_name(std::string_view a, std::string_view b) {
  // Sizes are compared first, so strncasecmp never reads past the end of either view.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_header_name(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (same_header_name(k, name)) out.push_back(v);
  }
  return out;
}

}  // namespace core::http
