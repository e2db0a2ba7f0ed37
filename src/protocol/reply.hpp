#pragma once
// Answers of the zephrin scheme built from local bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.hpp"

namespace protocol {

using Request = platform::SchemeRequest;
using Response = platform::SchemeResponse;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// `status` with Content-Type `media_type`, Cache-Control "no-cache" and `body`.
Response reply(std::uint16_t status, std::string_view media_type, std::string body);

// 404, plain text, "Not found".
Response not_found();

// True when every byte of a header value is visible ASCII (0x20 to 0x7E) or a tab.
bool visible_ascii(std::string_view value);

}  // namespace protocol
