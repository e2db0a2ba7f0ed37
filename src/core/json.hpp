#pragma once
// JSON as this program reads and writes it: records keep their keys in the
// order they were written; readers refuse repeated keys and trailing text.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::ordered_json;

// Parses one JSON text strictly: a key repeated in one object, or anything but
// white space after the value, makes the whole text unreadable (nullopt).
std::optional<Json> parse_strict(std::string_view text);

// Compact form: no spaces, no line breaks.
std::string compact(const Json& value);

// Pretty form: two-space indentation, no trailing newline.
std::string pretty(const Json& value);

}  // namespace core
