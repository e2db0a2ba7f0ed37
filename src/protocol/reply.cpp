/*
 * Builds answers from a status, a media type and a body in memory, and checks header values byte
 * by byte.
 */
#include "protocol/reply.hpp"

namespace protocol {

Response reply(std::uint16_t status, std::string_view media_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.reserve(2);
  r.headers.emplace_back("Content-Type", std::string(media_type));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::move(body);
  return r;
}

Response not_found() { return reply(404, kPlainText, "Not found"); }

// An empty value passes; DEL (0x7F) and the bytes of non-ASCII UTF-8 characters fail.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace protocol
