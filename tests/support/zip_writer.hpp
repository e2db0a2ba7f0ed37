#pragma once
// Small ZIP archives for tests, written with libzip, with or without Unix
// modes; and the SHA-256 of a text in lower-case hex.
#include <openssl/evp.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace test_support {

namespace fs = std::filesystem;

// A ZIP archive built entry by entry; a file's mode is recorded as a Unix
// mode, or not at all when `mode` is none.
class Zip {
 public:
  Zip& file(std::string name, std::string bytes, std::optional<unsigned> mode = 0644) {
    entries_.push_back({std::move(name), std::move(bytes), mode, false});
    return *this;
  }
  Zip& folder(std::string name) {
    entries_.push_back({std::move(name), "", std::nullopt, true});
    return *this;
  }

  std::string bytes() const {
    test_support::TempDir dir;
    fs::path path = dir.path() / "p.zip";
    write(path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void write(const fs::path& path) const {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const Entry& e : entries_) {
      zip_int64_t index;
      if (e.folder) {
        index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
        index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) zip_source_free(src);
      }
      if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
      if (!e.folder) {
        bool unix_mode = e.mode.has_value();
        zip_uint32_t attributes = unix_mode ? ((0100000u | *e.mode) << 16) : 0;
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                         unix_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS, attributes);
      }
    }
    if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
  }

 private:
  struct Entry {
    std::string name, bytes;
    std::optional<unsigned> mode;
    bool folder;
  };
  std::vector<Entry> entries_;
};

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 15]);
  }
  return hex;
}

}  // namespace test_support
