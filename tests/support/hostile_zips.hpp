#pragma once
// Archives that lie, each built around the files that make a valid archive
// of its kind (a game package, the editor component, an update bundle). Every
// reader of such archives must refuse each of them, having written at most a
// few bytes: the whole archive before anything is written, or the one entry
// whose data fails its check.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/zip_writer.hpp"

namespace test_support {

struct Hostile {
  std::string what;
  std::string bytes;
  // The entry that fails its check while it is copied; empty when the
  // archive must be refused as a whole.
  std::string damaged;
  // Why the archive reader refuses it.
  std::string why;
};

using Files = std::vector<std::pair<std::string, std::string>>;

inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline std::vector<Hostile> hostile_archives(const Files& base) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  auto start = [&base] {
    RawZip z;
    for (const auto& [name, bytes] : base) z.add(name, bytes);
    return z;
  };
  std::vector<Hostile> out;

  {  // libzip decodes bzip2, so only the method tells this one apart
    Zip zip;
    for (const auto& [name, bytes] : base) zip.file(name, bytes);
    zip.file("data/level.txt", std::string(4000, 'L')).method(ZIP_CM_BZIP2);
    out.push_back({"an entry compressed with bzip2", zip.bytes(), "",
                   "data/level.txt is compressed with method 12, neither stored nor deflate"});
  }
  for (std::uint16_t method : {1, 6, 9, 12, 14, 93, 95, 98, 99}) {
    RawZip z = start();
    RawZip::Entry e{"data/level.bin", method};
    e.compressed = e.size = 8;
    e.crc = crc_of("LLLLLLLL");
    z.list(z.local(e, "LLLLLLLL"));
    out.push_back(
        {"an entry of compression method " + std::to_string(method), z.bytes(), "",
         "data/level.bin is compressed with method " + std::to_string(method) + ", neither stored nor deflate"});
  }
  {  // one local header read sixteen times over
    RawZip z = start();
    RawZip::Entry big = z.deflated("data/big.bin", deflate_repeated(std::string(1, '\0'), 2 * kMiB));
    for (int i = 10; i < 26; ++i) {
      big.name = "data/c" + std::to_string(i) + ".bin";  // as long as the local header's name
      z.list(big);
    }
    out.push_back(
        {"sixteen directory records of one local header", z.bytes(), "", "data/c10.bin overlaps another entry"});
  }
  {  // the first entry's data holds the second entry, header and all
    RawZip z = start();
    RawZip::Entry a = z.stored("data/a.bin", "AAAA");
    RawZip::Entry b = z.stored("data/b.bin", "BBBB");
    std::uint64_t from = a.offset + 30 + a.name.size();
    a.compressed = a.size = z.data_size() - from;
    a.crc = crc_of(z.data().substr(from));
    z.list(a).list(b);
    out.push_back({"an entry whose data covers the next entry", z.bytes(), "", "data/a.bin overlaps another entry"});
  }
  {  // the local header's extra field moves the data onto the next header
    RawZip z = start();
    RawZip::Entry a{"data/a.bin", 0};
    a.compressed = a.size = 4;
    a.crc = crc_of("PK\x03\x04");
    a = z.local(a, "", std::string(8, '\0'));
    z.raw("AAAA");  // where the directory says the data is
    RawZip::Entry b = z.stored("data/b.bin", "BBBB");
    z.patch(a.offset + 28, 8 + 4, 2);  // now the data starts at b's header
    z.list(a).list(b);
    out.push_back({"a local header whose extra field moves its data onto the next entry", z.bytes(), "",
                   "data/a.bin overlaps another entry"});
  }
  {  // the last entry's data reaches into the central directory
    RawZip z = start();
    RawZip::Entry e = z.stored("data/tail.bin", "TTTT");
    e.compressed = e.size = 4 + 46;
    z.list(e);
    out.push_back({"an entry whose data reaches into the directory", z.bytes(), "",
                   "data/tail.bin reaches into the central directory"});
  }
  {
    RawZip z = start();
    RawZip::Entry e = z.stored("data/stored.bin", "SSSS");
    e.size = kMiB;
    z.list(e);
    out.push_back(
        {"a stored entry whose two sizes differ", z.bytes(), "", "data/stored.bin is stored with two different sizes"});
  }
  {
    RawZip z = start();
    Deflated tiny = deflate_bytes("x");
    for (int i = 0; i < 17; ++i) {
      RawZip::Entry e = z.deflated("data/huge" + std::to_string(i) + ".bin", tiny);
      e.size = kGiB;
      z.list(e);
    }
    out.push_back({"seventeen entries of 1 GiB each", z.bytes(), "", "its entries come to more than 16 GiB"});
  }
  {
    RawZip z = start();
    RawZip::Entry e = z.deflated("data/huge.bin", deflate_bytes("x"));
    e.size = 17 * kGiB;
    z.list(e, true);
    out.push_back({"one entry of 17 GiB", z.bytes(true), "", "its entries come to more than 16 GiB"});
  }
  {
    RawZip z = start();
    for (int i = 0; i < 100'000; ++i) z.list(z.stored("e", ""));
    out.push_back({"more than 100,000 entries", z.bytes(true), "", "it lists more than 100000 entries"});
  }
  {
    RawZip z = start();
    RawZip::Entry e = z.deflated("data/long.bin", deflate_repeated(std::string(1, '\0'), 2 * kMiB));
    e.size = 10;
    e.crc = crc_of(std::string(10, '\0'));
    z.list(e);
    out.push_back(
        {"an entry that inflates past its size", z.bytes(), "data/long.bin", "data/long.bin failed its check"});
  }
  {
    RawZip z = start();
    RawZip::Entry e = z.deflated("data/short.bin", "short");
    e.size = 100;
    z.list(e);
    out.push_back(
        {"an entry that inflates short of its size", z.bytes(), "data/short.bin", "data/short.bin failed its check"});
  }
  {  // its records give a compressed size that ends before the stream does
    RawZip z = start();
    RawZip::Entry e = z.deflated("data/cut.bin", std::string(3000, 'C'));
    e.compressed -= 2;
    z.list(e);
    out.push_back({"an entry whose deflate stream goes on past its compressed size", z.bytes(), "data/cut.bin",
                   "data/cut.bin failed its check"});
  }
  {
    RawZip z = start();
    RawZip::Entry e = z.stored("data/crc.bin", "checked bytes");
    e.crc ^= 1;
    z.list(e);
    out.push_back({"an entry whose CRC-32 differs", z.bytes(), "data/crc.bin", "data/crc.bin failed its check"});
  }
  {
    RawZip z = start();
    RawZip::Entry e{"data/noise.bin", 8};
    e.compressed = e.size = 4;
    z.list(z.local(e, "\xff\xff\xff\xff"));
    out.push_back(
        {"an entry whose deflate stream is broken", z.bytes(), "data/noise.bin", "data/noise.bin failed its check"});
  }
  return out;
}

}  // namespace test_support
