/*
 * Builds ZIP archives with libzip, command-line tools or field by field, opens them from a file,
 * from memory or through a range callback, and compares what the reader gives back. The usual path
 * is to open the archive, check its listing, open an entry by its index there and read until a
 * count of zero. A refusal can come at either stage, on opening or on reading an entry, and tests
 * that accept both merge them into one optional failure through read_all. Expected failures are
 * matched by kind and mostly by exact text too, so rewording a message in the reader breaks tests
 * here.
 */
#include "core/zip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/hostile_zips.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using core::zip::Archive;
using core::zip::Failure;
using test_support::RawZip;

// Reads every entry of `archive` whole; the first failure, if any.
std::optional<Failure> read_all(const Archive& archive, std::vector<std::string>* contents = nullptr) {
  // Folders are read too and add an empty string, which keeps contents in step with entries() by
  // index. After a failure contents holds just the entries before the failing one.
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    auto entry = archive.open_entry(i);
    if (!entry) return entry.failure();
    std::string bytes;
    char buffer[4096];
    while (true) {
      auto got = entry->read(buffer);
      if (!got) return got.failure();
      // The loop ends on a count of zero and not on reaching the declared size, so a failure that
      // the reader reports only at the end of the data is still seen.
      if (*got == 0) break;
      bytes.append(buffer, *got);
    }
    if (contents) contents->push_back(std::move(bytes));
  }
  return std::nullopt;
}

// The temporary stream is closed at the end of its statement, so the bytes are written out before
// the path is returned and the caller can open it at once. Truncating lets a test use one name
// again for shorter contents.
std::string write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// One archive is opened through all three sources, which must agree on the listing, the lookups
// and the contents.
TEST(ZipReader, ReadsWhatLibzipWritesFromAFileAndFromMemory) {
  // More than 300,000 bytes take at least 74 reads through the 4096-byte buffer of read_all, and
  // the numbered rows make a lost or repeated piece show.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "row " + std::to_string(i) + "\n";
  test_support::Zip zip;
  zip.file("a.txt", "alpha", 0640)
      .file("empty", "", std::nullopt)
      .folder("dir/")
      .file("dir/big.txt", big, 0755)
      .file("dir/run", "#!", 0100755)
      .file("stored.bin", "stored bytes")
      .method(ZIP_CM_STORE);
  std::string bytes = zip.bytes();
  test_support::TempDir tmp;
  fs::path file = write_file(tmp.path() / "a.zip", bytes);

  auto from_file = Archive::open(file);
  auto from_memory = Archive::from_bytes(bytes);
  // Ranges are half-open: start 10 and end 15 ask for five bytes, and an end equal to the size is
  // allowed. The callback holds bytes by reference, so bytes is declared before the archive and
  // outlives it.
  auto from_ranges = Archive::from_ranges(bytes.size(), [&](std::uint64_t start, std::uint64_t end) {
    EXPECT_LE(start, end);
    EXPECT_LE(end, bytes.size());
    return core::Result<std::string>(bytes.substr(start, end - start));
  });
  for (auto* archive : {&from_file, &from_memory, &from_ranges}) {
    ASSERT_TRUE(archive->ok()) << archive->failure().text;
    const auto& entries = (*archive)->entries();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].name, "a.txt");
    // The writer was given 0640 alone; the listed mode carries the regular-file type bits 0100000
    // as well. The next entry was written with no mode, which must come back as no value and not
    // as 0.
    EXPECT_EQ(entries[0].unix_mode, 0100640u);
    EXPECT_EQ(entries[1].unix_mode, std::nullopt);
    EXPECT_TRUE(entries[2].directory());
    EXPECT_FALSE(entries[3].directory());
    // In the ZIP format method 8 is deflate and 0 is stored. The writer deflated this entry
    // without being told to, while stored.bin had to ask for its method.
    EXPECT_EQ(entries[3].method, 8);
    EXPECT_EQ(entries[3].size, big.size());
    EXPECT_EQ(entries[5].method, 0);
    // The lookup gives a position in entries(), the same number that open_entry takes, or no value
    // for an unknown name.
    EXPECT_EQ((*archive)->find("dir/big.txt"), 3u);
    EXPECT_EQ((*archive)->find("missing"), std::nullopt);
    std::vector<std::string> contents;
    EXPECT_EQ(read_all(**archive, &contents), std::nullopt);
    EXPECT_EQ(contents, (std::vector<std::string>{"alpha", "", "", big, "#!", "stored bytes"}));
  }
}

// Archives written by Info-ZIP's zip (data descriptors and ZIP64 fields when
// it streams) and by Python's zipfile read as they were written.
TEST(ZipReader, ReadsWhatOtherToolsWrite) {
  test_support::TempDir tmp;
  std::string seq;
  // The text comes to 288,894 bytes, so reading it back takes at least 71 turns of the 4096-byte
  // buffer below.
  for (int i = 1; i <= 50000; ++i) seq += std::to_string(i) + "\n";
  fs::create_directories(tmp.path() / "src/sub");
  write_file(tmp.path() / "src/sub/seq.txt", seq);
  write_file(tmp.path() / "src/caf\xc3\xa9.txt", "hi\n");
  fs::create_symlink("sub/seq.txt", tmp.path() / "src/link");
  struct Case {
    std::string command;
    std::vector<std::pair<std::string, std::string>> files;  // every file entry, in order
  };
  // With -y zip stores the link itself, so src/link is expected to hold its target's path and not
  // the numbers. An archive made from standard input names its one entry "-". The -fz and
  // force_zip64 options ask for ZIP64 fields although the data is small.
  const Case cases[] = {
      {"zip -qry a.zip src", {{"src/caf\xc3\xa9.txt", "hi\n"}, {"src/link", "sub/seq.txt"}, {"src/sub/seq.txt", seq}}},
      {"zip -q a.zip - < src/sub/seq.txt", {{"-", seq}}},
      {"zip -q -fz a.zip - < src/sub/seq.txt", {{"-", seq}}},
      {"python3 -c \"import zipfile\n"
       "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.write('src/sub/seq.txt'); z.writestr('empty', '')\n"
       "  with z.open('wide', 'w', force_zip64=True) as f: f.write(b'w' * 1000)\"",
       {{"src/sub/seq.txt", seq}, {"empty", ""}, {"wide", std::string(1000, 'w')}}},
  };
  for (const Case& c : cases) {
    // zip adds to an archive that exists already, so without this the entries of the case before
    // would turn up in the next one.
    fs::remove(tmp.path() / "a.zip");
    // Each command runs inside the temporary folder, which makes the stored names relative, as the
    // expected ones are. A missing zip or python3 gives a nonzero status and ends the test here.
    ASSERT_EQ(std::system(("cd '" + tmp.path().string() + "' && " + c.command).c_str()), 0) << c.command;
    auto archive = Archive::open(tmp.path() / "a.zip");
    ASSERT_TRUE(archive.ok()) << c.command << ": " << archive.failure().text;
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      // zip -r lists the folders it walks as entries of their own, and the expected lists leave
      // those out.
      if (archive->entries()[i].directory()) continue;
      auto entry = archive->open_entry(i);
      ASSERT_TRUE(entry.ok()) << c.command << ": " << entry.failure().text;
      std::string bytes;
      char buffer[4096];
      // A failed read ends this loop just as the end of the data does; it shows up afterwards as
      // contents that are too short.
      for (auto got = entry->read(buffer); got.ok() && *got > 0; got = entry->read(buffer)) bytes.append(buffer, *got);
      files.emplace_back(archive->entries()[i].name, std::move(bytes));
    }
    // The order in which zip walks a folder depends on the file system, so both lists are sorted
    // before they are compared.
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, std::string>> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected) << c.command;
  }
}

// Gives n repeatable pseudo-random bytes, which deflate can't shrink, so compressed entries stay
// about as large as the plain ones. Adding 1 matters for seed 0, which is used below: a state of
// zero would stay zero through the shifts and yield nothing but zero bytes.
std::string noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// The reader takes an entry's data in pieces of its own (the first one with
// the local header); entries on either side of those pieces' sizes, and
// local headers that end beyond the first piece, read whole however they
// are asked for, and a byte changed past the first piece fails the check.
TEST(ZipReader, EntriesReadWholeAcrossTheReadersPieces) {
  // The sizes sit one below, at and one above 65,536 and 262,144, and the last is 1,048,579, three
  // bytes more than the larger read buffer used below.
  const std::size_t sizes[] = {0, 1, 30, 65535, 65536, 65537, 262143, 262144, 262145, (1u << 20) + 3};
  RawZip z;
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t size : sizes) {
    // The seeds of the stored and the deflated entry differ by one, so mixing up two neighbours of
    // the same size would change the contents and not go unnoticed.
    files.emplace_back("s" + std::to_string(size), noise(size, static_cast<unsigned>(size)));
    z.add_stored(files.back().first, files.back().second);
    files.emplace_back("d" + std::to_string(size), noise(size, static_cast<unsigned>(size) + 1));
    z.add(files.back().first, files.back().second);  // deflated, a little larger than it was
  }
  // The field is written little-endian: a two-byte id, then the length, where e8 fd is 0xFDE8 or
  // 65,000. With its four leading bytes it takes 65,004, so a local header of 30 bytes with a
  // 7-byte name ends 65,041 bytes after it starts.
  std::string long_extra = "\xfe\xca";
  long_extra += std::string("\xe8\xfd", 2) + std::string(65000, 'x');  // an unknown field of 65,000 bytes
  for (std::uint16_t method : {0, 8}) {
    std::string bytes = noise(70000, method);
    RawZip::Entry e{method == 0 ? "s-extra" : "d-extra", method};
    test_support::Deflated d = test_support::deflate_bytes(bytes);
    // A ZIP checksum covers the uncompressed bytes, so this one value serves the stored entry as
    // well as the deflated one.
    e.crc = d.crc;
    e.size = bytes.size();
    e.compressed = method == 0 ? bytes.size() : d.data.size();
    // The long field is given to the local header alone. The central directory doesn't mention it,
    // so the reader has to take the start of the data from the local header's own lengths.
    z.list(z.local(e, method == 0 ? std::string_view(bytes) : std::string_view(d.data), long_extra));
    files.emplace_back(e.name, bytes);
  }
  std::string archive_bytes = z.bytes();
  test_support::TempDir tmp;
  fs::path file = write_file(tmp.path() / "a.zip", archive_bytes);
  auto from_file = Archive::open(file);
  auto from_memory = Archive::from_bytes(archive_bytes);
  for (auto* archive : {&from_file, &from_memory}) {
    ASSERT_TRUE(archive->ok()) << archive->failure().text;
    ASSERT_EQ((*archive)->entries().size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [name, expected] = files[i];
      // The small buffer doesn't divide 65,536 evenly, so reads end in the middle of the reader's
      // pieces. The large one holds each stored entry whole except the last, which is three bytes
      // longer.
      for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
        auto entry = (*archive)->open_entry(i);
        ASSERT_TRUE(entry.ok()) << name << ": " << entry.failure().text;
        std::string got;
        std::vector<char> buffer(piece);
        for (;;) {
          auto n = entry->read(buffer);
          ASSERT_TRUE(n.ok()) << name << ": " << n.failure().text;
          if (*n == 0) break;
          got.append(buffer.data(), *n);
        }
        EXPECT_EQ(got, expected) << name << " read " << piece << " bytes at a time";

        // Reading has used up the first entry object, so the entry is opened again before it is
        // copied.
        entry = (*archive)->open_entry(i);
        ASSERT_TRUE(entry.ok());
        fs::path out = tmp.path() / "out";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        auto copied = entry->copy_to(fd, buffer);
        ::close(fd);
        ASSERT_TRUE(copied.ok()) << name << ": " << copied.failure().text;
        // The copy reports how many uncompressed bytes it wrote, which for a deflated entry isn't
        // its size in the archive.
        EXPECT_EQ(*copied, expected.size()) << name;
        std::ifstream in(out, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected) << name << " copied";
      }
    }
  }

  // One byte changed near the end of each large entry's data.
  for (const std::string name : {"s1048579", "d1048579", "s-extra", "d-extra"}) {
    // The search has no end of its own: the four names must be ones added above. The first two
    // come from the last size, (1 << 20) + 3.
    std::size_t index = 0;
    while (files[index].first != name) ++index;
    std::string damaged = archive_bytes;
    // The intact archive is opened just to learn where the entry's span ends, an offset into the
    // whole archive.
    auto listed = Archive::from_bytes(archive_bytes);
    ASSERT_TRUE(listed.ok());
    const core::zip::Entry& e = listed->entries()[index];
    std::size_t at = e.span_end - 2;
    // Flipping one bit is sure to change the byte and leaves the length and the headers as they
    // were, so the listing stays valid.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    fs::path bad = write_file(tmp.path() / "bad.zip", damaged);
    auto archive = Archive::open(bad);
    // Opening the archive and the entry must both succeed: the damage lies in the data and can
    // show only once that has been read.
    ASSERT_TRUE(archive.ok());
    auto entry = archive->open_entry(index);
    ASSERT_TRUE(entry.ok());
    std::vector<char> buffer(1 << 20);
    int fd = ::open((tmp.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto copied = entry->copy_to(fd, buffer);
    ::close(fd);
    ASSERT_FALSE(copied.ok()) << name;
    EXPECT_EQ(copied.failure().kind, Failure::Kind::damaged) << name;
    EXPECT_EQ(copied.failure().text, name + " failed its check");
  }
}

// A refusal may come on opening or on reading, and either counts. The expected kind and text
// travel with each archive in the support list, so a reworded message has to be changed there.
TEST(ZipReader, HostileArchivesAreRefusedWithTheirReasons) {
  for (const test_support::Hostile& c : test_support::hostile_archives({{"a.txt", "alpha"}})) {
    auto archive = Archive::from_bytes(c.bytes);
    std::optional<Failure> failure = archive ? read_all(*archive) : archive.failure();
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->kind, c.damaged.empty() ? Failure::Kind::invalid : Failure::Kind::damaged) << c.what;
    EXPECT_EQ(failure->text, c.why) << c.what;
  }
}

TEST(ZipReader, StructuralRefusals) {
  test_support::TempDir tmp;
  RawZip good;
  good.add("a.txt", "alpha");
  std::string bytes = good.bytes();
  std::string no_local = bytes;
  // The central directory is untouched and still names the entry, which is how the message can say
  // a.txt.
  no_local[0] = 'X';  // the local header's signature
  std::string two_disks = bytes;
  // An end record without a comment is 22 bytes long, so size - 22 is its first byte, and four
  // bytes on, past the signature, is the low byte of its disk number.
  two_disks[two_disks.size() - 22 + 4] = 1;
  std::string short_count = good.bytes(false, 0);  // the directory holds more than the end record lists
  RawZip flagged;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, which the "." after it can't continue.
  RawZip::Entry latin = flagged.stored("caf\xe9.txt", "x");  // flagged UTF-8, but Latin-1
  flagged.list(latin);
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;
  };
  // Cutting a single byte leaves the end record's signature in place but only 21 of its 22 bytes,
  // and that must count as no archive at all.
  const Case cases[] = {
      {"empty", "", "it is not a ZIP archive"},
      {"text", "this is only text, and not short of twenty-two bytes", "it is not a ZIP archive"},
      {"cut off before its end record", bytes.substr(0, bytes.size() - 1), "it is not a ZIP archive"},
      {"a local header missing", no_local, "a.txt has no local header"},
      {"two disks", two_disks, "it spans several disks"},
      {"more directory than entries", short_count, "its central directory is damaged"},
      {"a name flagged UTF-8 that is not", flagged.bytes(), "an entry's name is flagged UTF-8 and is not"},
  };
  for (const Case& c : cases) {
    for (bool in_memory : {false, true}) {
      auto archive = in_memory ? Archive::from_bytes(c.bytes) : Archive::open(write_file(tmp.path() / "z", c.bytes));
      std::optional<Failure> failure = archive ? read_all(*archive) : archive.failure();
      ASSERT_TRUE(failure) << c.what;
      EXPECT_EQ(failure->kind, Failure::Kind::invalid) << c.what;
      EXPECT_EQ(failure->text, c.why) << c.what;
    }
  }
}

// A path that can't be opened is reported as the system's failure, in the system's words. A folder
// can be opened for reading on Linux but holds no archive, so it is refused as invalid instead.
TEST(ZipReader, AFileThatCannotBeOpenedIsASystemFailure) {
  test_support::TempDir tmp;
  auto missing = Archive::open(tmp.path() / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().kind, Failure::Kind::system);
  EXPECT_EQ(missing.failure().text, "No such file or directory");
  auto folder = Archive::open(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.failure().kind, Failure::Kind::invalid);
}

// Ranges read elsewhere: the end records and a directory within the last
// 64 KiB are one read; a read that fails says why; a short one is the
// archive's end.
TEST(ZipReader, ARangeSourceReadsTheTailOnceAndPassesOnItsFailures) {
  std::string bytes = test_support::Zip().file("a.txt", "alpha").file("b.txt", "beta").bytes();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  auto listed = Archive::from_ranges(bytes.size(), [&](std::uint64_t start, std::uint64_t end) {
    asked.emplace_back(start, end);
    return core::Result<std::string>(bytes.substr(start, end - start));
  });
  ASSERT_TRUE(listed.ok()) << listed.failure().text;
  EXPECT_EQ(listed->entries().size(), 2u);
  // This archive is far smaller than 64 KiB, so the tail starts at 0 and a single range covers it
  // whole. Asking separately for the directory would add a second pair here.
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, bytes.size()}}));

  // The callback's own words must come through unchanged, as a system failure, since nothing is
  // known to be wrong with the archive.
  auto failing = Archive::from_ranges(bytes.size(), [](std::uint64_t, std::uint64_t) -> core::Result<std::string> {
    return core::fail("The downloads server didn't answer a range.");
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.failure().kind, Failure::Kind::system);
  EXPECT_EQ(failing.failure().text, "The downloads server didn't answer a range.");

  auto short_read = Archive::from_ranges(bytes.size(), [&](std::uint64_t start, std::uint64_t end) {
    // The callback succeeds but gives one byte less than it was asked for, so the blame falls on
    // the archive and the kind is invalid.
    return core::Result<std::string>(bytes.substr(start, end - start - 1));
  });
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.failure().kind, Failure::Kind::invalid);
}

TEST(ZipReader, LimitsAtTheirEdges) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Sixteen entries declaring 1 GiB each: 16 GiB in all is still allowed.
  RawZip sixteen;
  for (int i = 0; i < 16; ++i) {
    RawZip::Entry e = sixteen.deflated("huge" + std::to_string(i), test_support::deflate_bytes("x"));
    // Just the declared size is raised; the data stays that of one byte. Nothing is read from
    // these entries, so the test needs no space for the 16 GiB.
    e.size = kGiB;
    sixteen.list(e);
  }
  std::string sixteen_bytes = sixteen.bytes();
  EXPECT_TRUE(Archive::from_bytes(sixteen_bytes).ok());

  // 100,000 entries are allowed, one more is not.
  RawZip many;
  for (int i = 0; i < 100'000; ++i) many.list(many.stored("e", ""));
  // The plain end record counts entries in 16 bits, up to 65,535, so 100,000 of them need the
  // ZIP64 end records asked for here. The entries all share one name, which opening must accept.
  std::string most = many.bytes(true);
  auto opened = Archive::from_bytes(most);
  ASSERT_TRUE(opened.ok()) << opened.failure().text;
  EXPECT_EQ(opened->entries().size(), 100'000u);
  many.list(many.stored("e", ""));
  std::string over = many.bytes(true);
  EXPECT_EQ(Archive::from_bytes(over).failure().text, "it lists more than 100000 entries");

  // A central directory of more than 32 MiB is refused before it is read: the
  // file holds a hole where it would be.
  test_support::TempDir tmp;
  fs::path sparse = tmp.path() / "sparse.zip";
  std::uint64_t directory = (std::uint64_t{32} << 20) + 1;
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string end;
    // These fields make up a 22-byte end record: signature, disk numbers, the entry count twice,
    // the directory's size and offset, and an empty comment. The directory is said to start at 0
    // and take 33,554,433 bytes, so it ends just where this record begins.
    RawZip::put(end, 0x06054b50, 4);
    RawZip::put(end, 0, 4);
    RawZip::put(end, 1, 2);
    RawZip::put(end, 1, 2);
    RawZip::put(end, directory, 4);
    RawZip::put(end, 0, 4);
    RawZip::put(end, 0, 2);
    // Writing at that offset leaves everything before it unwritten, so the file measures over 32
    // MiB and takes up hardly any disk.
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(directory)), static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  auto big = Archive::open(sparse);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.failure().text, "its central directory is larger than 32 MiB");
}

TEST(ZipReader, Zip64RecordsAndFields) {
  RawZip z;
  // The flag on each entry asks for its ZIP64 field, and the one given to bytes asks for the ZIP64
  // end records, so both are covered at once.
  z.list(z.stored("a.txt", "alpha"), true).list(z.deflated("b.txt", "beta beta beta"), true);
  std::string bytes = z.bytes(true);
  auto archive = Archive::from_bytes(bytes);
  ASSERT_TRUE(archive.ok()) << archive.failure().text;
  std::vector<std::string> contents;
  std::optional<Failure> failure = read_all(*archive, &contents);
  // The message is evaluated only when the expectation fails, which is when failure holds a value
  // to read.
  EXPECT_FALSE(failure) << failure->text;
  EXPECT_EQ(contents, (std::vector<std::string>{"alpha", "beta beta beta"}));

  // A field at its maximum with no ZIP64 field to continue it.
  RawZip lacking;
  RawZip::Entry e = lacking.stored("a.txt", "alpha");
  // The sizes keep their ordinary values: one field at its maximum is enough for the refusal.
  e.offset = 0xFFFFFFFF;
  lacking.list(e);
  std::string lacking_bytes = lacking.bytes();
  EXPECT_EQ(Archive::from_bytes(lacking_bytes).failure().text, "a.txt lacks its ZIP64 sizes");
}

TEST(ZipReader, NamesAsText) {
  // Builds the Unicode path extra field: id, length, a version byte of 1, the checksum of the raw
  // name, then the UTF-8 name. The length counts five bytes for version and checksum besides the
  // name, so the 6-byte name below gives 11. The checksum ties the field to one raw name.
  auto unicode_path = [](std::string_view raw, std::string_view name) {
    std::string field;
    RawZip::put(field, 0x7075, 2);
    RawZip::put(field, 5 + name.size(), 2);
    field.push_back(1);
    RawZip::put(field, test_support::crc_of(raw), 4);
    field += name;
    return field;
  };
  struct Case {
    const char* what;
    std::string raw;
    std::uint16_t flags;
    std::string extra;
    std::string name;
  };
  // Byte 0x82 is é in the DOS code page. The "!" exists only in the Unicode path, so it shows
  // which source the name came from; a field made for another raw name must be passed over for the
  // code page. The NUL case gives its length, as the literal would otherwise end after "ok".
  const Case cases[] = {
      {"UTF-8, flagged", "caf\xc3\xa9", 0x0800, "", "caf\xc3\xa9"},
      {"UTF-8, not flagged", "caf\xc3\xa9", 0, "", "caf\xc3\xa9"},
      {"DOS code page", "caf\x82", 0, "", "caf\xc3\xa9"},
      {"a NUL kept for the name check", std::string("ok\0evil", 7), 0, "", std::string("ok\0evil", 7)},
      {"the Unicode path of this name", "caf\x82", 0, unicode_path("caf\x82", "caf\xc3\xa9!"), "caf\xc3\xa9!"},
      {"the Unicode path of another name", "caf\x82", 0, unicode_path("other", "wrong"), "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    RawZip z;
    RawZip::Entry e{c.raw, 0, c.flags};
    z.list(z.local(e, ""), false, c.extra);
    std::string bytes = z.bytes();
    auto archive = Archive::from_bytes(bytes);
    ASSERT_TRUE(archive.ok()) << c.what << ": " << archive.failure().text;
    EXPECT_EQ(archive->entries()[0].name, c.name) << c.what;
  }
}

// Bit 0 of the flags marks the entry as encrypted and 0x0800 its name as UTF-8. The archive must
// still open and list such an entry; the refusal comes when the entry itself is opened.
TEST(ZipReader, EncryptedEntriesAreNotRead) {
  RawZip z;
  RawZip::Entry e{"secret.txt", 0, 0x0801};
  e.compressed = e.size = 4;
  z.list(z.local(e, "ABCD"));
  std::string bytes = z.bytes();
  auto archive = Archive::from_bytes(bytes);
  ASSERT_TRUE(archive.ok()) << archive.failure().text;
  auto entry = archive->open_entry(0);
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.failure().kind, Failure::Kind::encrypted);
  EXPECT_EQ(entry.failure().text, "secret.txt is encrypted");
}

// 65,536 bytes are read and 65,537 refused. Repeated letters deflate to very little, so the cap is
// shown to apply to the text and not to its compressed size. The larger entry still opens:
// read_text is what refuses it.
TEST(ZipReader, TextsAreReadWithinTheirCap) {
  std::string most((64 << 10), 't');
  RawZip z;
  z.add("most.txt", most).add("over.txt", most + "t");
  std::string bytes = z.bytes();
  auto archive = Archive::from_bytes(bytes);
  ASSERT_TRUE(archive.ok());
  auto first = archive->open_entry(0);
  ASSERT_TRUE(first.ok()) << first.failure().text;
  auto text = first->read_text();
  ASSERT_TRUE(text.ok()) << text.failure().text;
  EXPECT_EQ(*text, most);
  auto second = archive->open_entry(1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->read_text().failure().text, "over.txt is larger than 64 KiB");
}

}  // namespace
