/*
 * Judges paths by their text alone, without touching the disk. One function walks the parts
 * between slashes and refuses the path at the first bad one; the other looks up the extension in a
 * fixed table. They share no state and can be called in either order.
 */
#include "core/paths.hpp"

#include <array>
#include <string>
#include <utility>

namespace core {

bool plain_relative(std::string_view path) {
  // A NUL ends the name for every system call: the file opened would not be
  // the path checked here.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!path.empty() && path.front() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  // The bound is <= because a path ending in '/' has one last empty part at start == size, where
  // substr is still valid. For "a/.." the parts are "a" (0 to 1) and ".." (2 to 4); the second
  // refuses the path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    // A "." names the current folder: refused where it starts the path,
    // skipped anywhere else (as are empty parts between repeated '/').
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return true;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
      {"js", "text/javascript; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},         {"html", "text/html; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},        {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json"},               {"map", "application/json"},
      {"wasm", "application/wasm"},               {"svg", "image/svg+xml"},
      {"png", "image/png"},                       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                     {"gif", "image/gif"},
      {"webp", "image/webp"},                     {"avif", "image/avif"},
      {"ico", "image/x-icon"},                    {"ktx2", "image/ktx2"},
      {"gltf", "model/gltf+json"},                {"glb", "model/gltf-binary"},
      {"mp3", "audio/mpeg"},                      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},                       {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},                       {"webm", "video/webm"},
      {"ttf", "font/ttf"},                        {"otf", "font/otf"},
      {"woff", "font/woff"},                      {"woff2", "font/woff2"},
      {"bin", "application/octet-stream"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  std::size_t dot = path.rfind('.');
  // Both "name" and "name." count as having no extension.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return kDefault;
  // The dot may belong to a folder: "a.b/c" gives "b/c", which matches no entry and ends at the
  // default.
  std::string_view ext = path.substr(dot + 1);
  // The longest key, "woff2", has 5 characters, so longer text can't match and isn't copied. A
  // longer key in the table needs this limit raised.
  if (ext.size() > 5) return kDefault;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == lower) return type;
  }
  return kDefault;
}

}  // namespace core
