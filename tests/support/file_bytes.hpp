#pragma once
// A whole file's bytes read, written or patched in place, for tests.
#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace test_support
