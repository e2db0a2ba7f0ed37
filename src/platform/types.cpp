#include "platform/types.hpp"

#include <strings.h>

namespace platform {

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

core::Result<std::string> SchemeResponse::body_bytes() const {
  if (!body_file) return body;
  return body_file->read(0, static_cast<std::size_t>(body_file->size()));
}

}  // namespace platform
