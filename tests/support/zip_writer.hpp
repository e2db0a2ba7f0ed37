#pragma once
// Small ZIP archives for tests, written with libzip, with or without Unix
// modes; hostile ZIP archives laid out by hand; and the SHA-256 of a text in
// lower-case hex.
#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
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
  // A game package's manifest entry.
  Zip& manifest(std::string json) { return file("zephub.manifest.json", std::move(json)); }
  // Compresses the last entry with `method` (one of libzip's ZIP_CM_*).
  Zip& method(zip_int32_t method) {
    entries_.back().method = method;
    return *this;
  }
  // Stores the last entry as it is, so that its bytes appear as written
  // inside the archive.
  Zip& stored() { return method(ZIP_CM_STORE); }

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
        if (index >= 0 && e.method != ZIP_CM_DEFAULT &&
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), e.method, 0) != 0) {
          throw std::runtime_error(std::string("zip compression failed: ") + zip_strerror(za));
        }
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
    zip_int32_t method = ZIP_CM_DEFAULT;
  };
  std::vector<Entry> entries_;
};

// Raw deflate data (as a ZIP entry holds it) and the CRC-32 and size of what
// it inflates to.
struct Deflated {
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// Deflates `count` bytes made by repeating `pattern` (not empty unless
// `count` is 0), never holding them whole.
inline Deflated deflate_repeated(std::string_view pattern, std::uint64_t count) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Whole copies of the pattern, so that the blocks follow on from each other.
  std::string block(pattern);
  while (!pattern.empty() && block.size() < 65536) block.append(pattern);
  Deflated out;
  uLong crc = crc32(0L, Z_NULL, 0);
  char piece[65536];
  std::uint64_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
    z.next_in = reinterpret_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(piece);
      z.avail_out = sizeof piece;
      deflate(&z, flush);
      out.data.append(piece, sizeof piece - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  out.crc = static_cast<std::uint32_t>(crc);
  out.size = count;
  return out;
}

inline Deflated deflate_bytes(std::string_view bytes) { return deflate_repeated(bytes, bytes.size()); }

// A ZIP archive laid out by hand, record by record, so that its directory can
// lie: about methods and sizes, and about where each entry's data lies.
// Entries are appended with local(); list() writes a directory record.
class RawZip {
 public:
  // What a local header and its directory record say of one entry.
  struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t flags = 0x0800;  // names in UTF-8
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
    std::uint32_t unix_mode = 0100644;
  };

  // Appends the local header that `e` describes, with `data` after it as the
  // entry's stored bytes; answers `e` with its offset filled in.
  Entry local(Entry e, std::string_view data, std::string_view local_extra = {}) {
    e.offset = data_.size();
    put(data_, 0x04034b50, 4);
    put(data_, 20, 2);
    put(data_, e.flags, 2);
    put(data_, e.method, 2);
    put(data_, 0, 4);  // time and date
    put(data_, e.crc, 4);
    put(data_, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.compressed, 0xFFFFFFFF)), 4);
    put(data_, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.size, 0xFFFFFFFF)), 4);
    put(data_, e.name.size(), 2);
    put(data_, local_extra.size(), 2);
    data_ += e.name;
    data_ += local_extra;
    data_ += data;
    return e;
  }
  Entry stored(std::string name, std::string_view bytes) {
    Entry e{std::move(name), 0};
    e.crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    e.compressed = e.size = bytes.size();
    return local(std::move(e), bytes);
  }
  Entry deflated(std::string name, const Deflated& d) {
    Entry e{std::move(name), 8};
    e.crc = d.crc;
    e.compressed = d.data.size();
    e.size = d.size;
    return local(std::move(e), d.data);
  }
  Entry deflated(std::string name, std::string_view bytes) { return deflated(std::move(name), deflate_bytes(bytes)); }

  // Writes the directory record of `e` as it stands, lies included. With
  // `zip64`, its sizes and offset go into a ZIP64 extra field; `more_extra`
  // follows as further extra fields.
  RawZip& list(const Entry& e, bool zip64 = false, std::string_view more_extra = {}) {
    std::string extra;
    if (zip64) {
      put(extra, 0x0001, 2);
      put(extra, 24, 2);
      put(extra, e.size, 8);
      put(extra, e.compressed, 8);
      put(extra, e.offset, 8);
    }
    extra += more_extra;
    auto field = [&](std::uint64_t v) { return zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); };
    put(directory_, 0x02014b50, 4);
    put(directory_, 0x0300 | 20, 2);  // made by Unix
    put(directory_, 20, 2);
    put(directory_, e.flags, 2);
    put(directory_, e.method, 2);
    put(directory_, 0, 4);
    put(directory_, e.crc, 4);
    put(directory_, field(e.compressed), 4);
    put(directory_, field(e.size), 4);
    put(directory_, e.name.size(), 2);
    put(directory_, extra.size(), 2);
    put(directory_, 0, 2);  // comment
    put(directory_, 0, 2);  // disk
    put(directory_, 0, 2);  // internal attributes
    put(directory_, static_cast<std::uint64_t>(e.unix_mode) << 16, 4);
    put(directory_, field(e.offset), 4);
    directory_ += e.name;
    directory_ += extra;
    ++count_;
    return *this;
  }
  // Both at once: an entry as it should be.
  RawZip& add(std::string name, std::string_view bytes) { return list(deflated(std::move(name), bytes)); }
  RawZip& add_stored(std::string name, std::string_view bytes) { return list(stored(std::move(name), bytes)); }

  // Raw bytes at the current end of the entries' data.
  RawZip& raw(std::string_view bytes) {
    data_ += bytes;
    return *this;
  }
  std::string_view data() const { return data_; }
  std::uint64_t data_size() const { return data_.size(); }
  // Overwrites `n` little-endian bytes of the entries' data at `at`.
  RawZip& patch(std::uint64_t at, std::uint64_t v, int n) {
    std::string bytes;
    put(bytes, v, n);
    data_.replace(at, n, bytes);
    return *this;
  }

  // The data, the directory and its end record (ZIP64 records too with
  // `zip64`); `count` overrides the number of entries the end record gives.
  std::string bytes(bool zip64 = false, std::optional<std::uint64_t> count = {}) const {
    std::uint64_t n = count.value_or(count_);
    std::string out = data_ + directory_;
    if (zip64) {
      std::uint64_t record = out.size();
      put(out, 0x06064b50, 4);
      put(out, 44, 8);
      put(out, 0x0300 | 45, 2);
      put(out, 45, 2);
      put(out, 0, 4);
      put(out, 0, 4);
      put(out, n, 8);
      put(out, n, 8);
      put(out, directory_.size(), 8);
      put(out, data_.size(), 8);
      put(out, 0x07064b50, 4);
      put(out, 0, 4);
      put(out, record, 8);
      put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, zip64 ? 0xFFFF : n, 2);
    put(out, zip64 ? 0xFFFF : n, 2);
    put(out, zip64 ? 0xFFFFFFFF : directory_.size(), 4);
    put(out, zip64 ? 0xFFFFFFFF : data_.size(), 4);
    put(out, 0, 2);
    return out;
  }

  void write(const fs::path& path, bool zip64 = false) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes(zip64);
  }

  // Writes `v` in `n` little-endian bytes.
  static void put(std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

 private:
  std::string data_, directory_;
  std::uint64_t count_ = 0;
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
