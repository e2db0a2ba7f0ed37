#pragma once
// JSON as this program reads and writes it: records keep their keys in the
// order they were written; readers refuse repeated keys and trailing text.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a text the strict reader takes (the
// outermost array or object is level 1). Copying, comparing and writing a
// value recurse once per level, so nothing read from outside may go deeper.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr const char* kTooDeep = "arrays and objects nested deeper than 256 levels";

// Parses one JSON text strictly: a key repeated in one object, anything but
// white space after the value, or arrays and objects nested deeper than
// `max_depth` make the whole text unreadable (nullopt). Parsing and
// destroying a value do not recurse; a reader that lifts the limit checks the
// depth of what it takes out (depth_exceeds) before copying or writing it.
std::optional<Json> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

// What the strict reader made of one text. A text that nests deeper than the
// limit stops the reader at the first level past it: nothing after that is
// read or built.
struct StrictReading {
  std::optional<Json> value;  // none when the text was refused
  bool too_deep = false;      // refused for nesting past the limit
  // When too deep inside the outermost object: the key under which.
  std::optional<std::string> outer_key;
};
StrictReading read_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

// A command's argument text as the page bridge reads it: strictly, but what
// the command does not read cannot fail the call. A key repeated in an object
// keeps its last value, and an escape of half a surrogate pair (JSON.stringify
// writes one for a string that holds half an emoji) is read as U+FFFD; the
// text is mended in place for that. Each key of the outermost object whose
// value (or the key itself) held such a thing is listed in `faults` with the
// reason: a command that reads that key fails with it.
struct ArgumentReading {
  StrictReading reading;
  std::vector<std::pair<std::string, std::string>> faults;  // key, why
};
ArgumentReading read_arguments(std::string& text);
inline constexpr const char* kUnpairedSurrogate = "unpaired surrogate in a \\u escape";

// Whether `value` nests deeper than `levels` (a number or text is level 0, []
// level 1). Walks the value without recursion.
bool depth_exceeds(const Json& value, std::size_t levels);

// Compact form: no spaces, no line breaks.
std::string compact(const Json& value);

// Pretty form: two-space indentation, no trailing newline.
std::string pretty(const Json& value);

}  // namespace core
