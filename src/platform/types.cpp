/*
 * Looks up headers and gives a response's body one way of access, whether a string, page-aligned
 * memory or a file holds it.
 */
#include "platform/types.hpp"

#include <strings.h>

#include <memory>
#include <new>
#include <string>

namespace platform {

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The size check keeps a mere prefix from matching and the compare within both names.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string_view SchemeResponse::body_view() const {
  if (body_pages) return {body_pages->data(), body_pages->size()};
  return body;
}

core::Result<std::string> SchemeResponse::body_bytes() const {
  if (!body_file) return std::string(body_view());
  return body_file->read(0, static_cast<std::size_t>(body_file->size()));
}

core::Status SchemeResponse::read_body_file() {
  if (!body_file) return {};
  body.clear();
  if (body_file->size() > 0) {
    std::shared_ptr<core::PageBuffer> pages;
    try {
      pages = std::make_shared<core::PageBuffer>(static_cast<std::size_t>(body_file->size()));
    } catch (const std::bad_alloc&) {
      return core::fail("not enough memory for a body of " + std::to_string(body_file->size()) + " bytes");
    }
    auto read = body_file->read_into(0, pages->span());
    if (!read) return core::fail(read.error());
    // The read may bring fewer bytes than the size allocated for; the rest must not count as body.
    pages->shrink(*read);
    body_pages = std::move(pages);
  }
  // Reached only on success: a failed allocation or read returns earlier and keeps the file.
  body_file.reset();
  return {};
}

}  // namespace platform
