/*
 * Tests character by character whether a text may become an id, a version, a folder name or a
 * package path. valid_version and folder_name both build on reserved, so a name added there is
 * refused by both, while inside adds a segment test to core::plain_relative.
 */
#include "library/names.hpp"

#include "core/paths.hpp"

namespace games {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // "a-1" passes; "-a" and "A1" fail here.
  if (!lower_or_digit(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

bool valid_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // A version becomes a folder beside the game's records and its download
  // and unpack folders: ".download" or "install.json" would be one of them.
  if (reserved(text)) return false;
  for (char c : text) {
    if (!version_char(c)) return false;
  }
  return true;
}

bool reserved(std::string_view name) {
  return name.starts_with('.') || name == "install.json" || name == "pending.json";
}

bool folder_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; a plain C string would end before it.
  return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         !reserved(name);
}

bool inside(std::string_view path) {
  if (path.empty() || !core::plain_relative(path)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // For "dist//a.js" the second segment is empty and fails; for "dist/" the empty rest after the
    // slash does.
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace games
