#pragma once
// A whole file's bytes read, written or patched in place, for tests.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes `bytes` to `path`, its parent folders made.
inline void write_with_folders(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The file's bytes, or none when it cannot be opened.
inline std::optional<std::string> read_if_any(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces every occurrence of `from` in the file by `to` (same length).
inline int patch_bytes(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::logic_error("patch must keep the length");
  std::string bytes = read_bytes(path);
  int count = 0;
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++count;
  }
  write_bytes(path, bytes);
  return count;
}

// Everything under `folder`: each file's path relative to it → its size,
// first bytes and a hash of all its bytes (short enough to print), and each
// folder's → "/".
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = std::filesystem::relative(e.path(), folder).string();
    if (e.is_directory()) {
      out[name] = "/";
      continue;
    }
    std::string bytes = read_bytes(e.path());
    out[name] = std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 16) + "... #" +
                std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

}  // namespace test_support
