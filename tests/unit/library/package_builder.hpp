/*
 * Collects entries in memory through chained calls and creates the archive when write() runs, with
 * helpers beside it that read, overwrite and patch whole files as raw bytes. Storing an entry
 * uncompressed keeps its text findable in the archive, so patch_bytes can alter it afterwards.
 */
#pragma once
// Writes small ZIP packages for the tests, with libzip.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class PackageBuilder {
 public:
  // A file entry; stored (not compressed) when `stored` is set, so its bytes
  // appear as written inside the archive.
  PackageBuilder& file(std::string name, std::string bytes, bool stored = false) {
    entries_.push_back({std::move(name), std::move(bytes), false, stored});
    return *this;
  }
  PackageBuilder& folder(std::string name) {
    entries_.push_back({std::move(name), "", true, false});
    return *this;
  }
  PackageBuilder& manifest(std::string json) { return file("zephub.manifest.json", std::move(json)); }

  void write(const std::filesystem::path& path) const {
    int err = 0;
    // ZIP_TRUNCATE discards an archive already at this path, so old entries don't mix with the new
    // ones.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const Entry& e : entries_) {
      zip_int64_t index;
      if (e.folder) {
        index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // The source points at the entry's own bytes, and the final 0 tells libzip not to free
        // them. They are read as late as zip_close, so entries_ must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
        index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // A successful add hands the source to the archive; after a failed one it still belongs to
        // the caller.
        if (index < 0) zip_source_free(src);
        if (index >= 0 && e.stored) zip_set_file_compression(za, index, ZIP_CM_STORE, 0);
      }
      if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
  }

 private:
  struct Entry {
    std::string name, bytes;
    bool folder, stored;
  };
  std::vector<Entry> entries_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Replaces every occurrence of `from` in the file by `to` (same length).
inline int patch_bytes(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  // A ZIP records offsets and sizes, which a change of length would put out of step.
  if (from.size() != to.size()) throw std::logic_error("patch must keep the length");
  std::string bytes = read_bytes(path);
  int count = 0;
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++count;
  }
  write_bytes(path, bytes);
  return count;
}

}  // namespace test_support
