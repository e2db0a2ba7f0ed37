/*
 * Checks that unpacking a game package either places a complete version folder or fails with a
 * given message and leaves no trace. Each test builds a zip, whole or deliberately broken, writes
 * it to a temporary file and has games::unpack place it as g 1.0. Files gather in a staging folder
 * beside the version folder, so most failure tests check that both are absent. Archives made to
 * exhaust the machine run under a cap on file size or a measure of memory growth.
 */
#include "library/unpack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/file_bytes.hpp"
#include "support/hostile_zips.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Zip;
using test_support::read_bytes;

// An array and not a pointer, because tests below take its length with sizeof, which counts the
// closing NUL. It names no entry page, so a package with it needs dist/index.html.
const char kManifest[] = R"({"id":"g","version":"1.0"})";

struct UnpackTest : ::testing::Test {
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "games";
  fs::path package = tmp.path() / "package.zip";

  // Always asks for g 1.0, whatever the manifest inside says, which is how a mismatch is tested.
  // Each call writes over the previous package file.
  core::Result<games::Installed> unpack(const Zip& b) {
    b.write(package);
    return games::unpack(root, "g", "1.0", package);
  }
  fs::path version() const { return root / "g" / "1.0"; }
  fs::path staging() const { return root / "g" / ".unpacking"; }
};

// A few kilobytes that deflate well and span several 8 KiB pieces.
std::string big_text() {
  std::string s;
  // The size is checked before each line, so the text ends with the line that reaches 100,000
  // bytes. The counter keeps the lines different from each other.
  for (int i = 0; s.size() < 100000; ++i) s += "line " + std::to_string(i) + " of the game\n";
  return s;
}

TEST_F(UnpackTest, PlacesTheVersionWithTheManifestAndEveryFile) {
  std::string big = big_text();
  // stored() applies to the entry just before it, so this package holds both compressed and
  // uncompressed files. The folder empty/ has no file in it and can only come from its own entry.
  auto r = unpack(Zip()
                      .manifest(R"({"id":"g","version":"1.0","path":"space","achievements":"stats/a.json"})")
                      .folder("dist/")
                      .folder("empty/")
                      .file("dist/index.html", "<p>hi</p>")
                      .file("dist/js/big.js", big)
                      .file("dist/raw.bin", std::string("\0\1\2", 3)).stored()
                      .file("stats/a.json", "{}"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The manifest gives no entry, yet the result names dist/index.html: the default is filled in.
  EXPECT_EQ(*r, (games::Installed{"g", "1.0", "space", "dist/index.html", "stats/a.json", "1.0", {}}));
  EXPECT_EQ(read_bytes(version() / "dist/index.html"), "<p>hi</p>");
  EXPECT_EQ(read_bytes(version() / "dist/js/big.js"), big);
  EXPECT_EQ(read_bytes(version() / "dist/raw.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(read_bytes(version() / "zephub.manifest.json"),
            R"({"id":"g","version":"1.0","path":"space","achievements":"stats/a.json"})");
  EXPECT_TRUE(fs::is_directory(version() / "empty"));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(fs::exists(package)) << "the package file is the caller's";
}

// Each folder is made once, whatever order its entries come in.
TEST_F(UnpackTest, FilesOfOneFolderInAnyOrder) {
  // The entries leave x and come back to it, and the entry for the folder itself comes after files
  // in it, so a folder that already exists must be accepted. The last two names resolve to x/4 and
  // x/5.
  auto r = unpack(Zip()
                      .manifest(kManifest)
                      .file("x/1", "x1")
                      .file("dist/index.html", "x")
                      .file("y/1", "y1")
                      .file("x/2", "x2")
                      .folder("x/")
                      .file("x/z/3", "xz3")
                      .file("x/./4", "x4")
                      .file("y/../x/5", "x5"));
  ASSERT_TRUE(r.ok()) << r.error();
  for (auto [name, bytes] : {std::pair{"x/1", "x1"}, {"y/1", "y1"}, {"x/2", "x2"}, {"x/z/3", "xz3"}, {"x/4", "x4"},
                             {"x/5", "x5"}}) {
    EXPECT_EQ(read_bytes(version() / name), bytes) << name;
  }
}

// A file where a later entry needs a folder: that entry's system error.
TEST_F(UnpackTest, AFileInTheWayOfAFolder) {
  auto r = unpack(Zip().manifest(kManifest).file("dist/index.html", "x").file("a", "file").file("a/b", "b"));
  ASSERT_FALSE(r.ok());
  // The bare system text, without the sentence about this computer that a failed write gets.
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UnpackTest, UnsafeNamesAreSkippedAndClimbsInsideAreResolved) {
  // Taken from the staging folder, ../evil would land in the game's folder, and a/../../evil2
  // climbs out the same way after one step down. Such entries are passed over and the rest of the
  // package still installs.
  auto r = unpack(Zip()
                      .manifest(kManifest)
                      .file("dist/index.html", "x")
                      .file("../evil", "escaped")
                      .file("a/../../evil2", "escaped")
                      .file("/abs", "escaped")
                      .file("a/../b", "into b")
                      .file("c/./d//e", "plain"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(root / "g" / "evil"));
  EXPECT_FALSE(fs::exists(root / "evil2"));
  EXPECT_FALSE(fs::exists(root / "g" / "evil2"));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_EQ(read_bytes(version() / "b"), "into b");
  // A name that climbs back through a still makes that folder, which stays empty because nothing
  // ends up inside it.
  EXPECT_TRUE(fs::is_directory(version() / "a"));
  EXPECT_TRUE(fs::is_empty(version() / "a"));
  EXPECT_EQ(read_bytes(version() / "c/d/e"), "plain");
  // Nothing but the version folder came out of the package.
  std::set<std::string> names;
  // Listing the whole game folder also catches an escaped file under a name not checked above, and
  // a staging folder left behind.
  for (const auto& e : fs::directory_iterator(root / "g")) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"1.0"});
}

TEST_F(UnpackTest, NameWithNulIsNeverWrittenUnderItsPrefix) {
  Zip()
      .manifest(kManifest)
      .file("dist/index.html", "x")
      .file("okXevil", "nul").stored()
      .write(package);
  // The name stands in the package twice, in the entry's own header and in the central directory,
  // hence two patches. Both names are 7 bytes long, so no offset in the archive moves.
  ASSERT_EQ(test_support::patch_bytes(package, "okXevil", std::string("ok\0evil", 7)), 2);
  auto r = games::unpack(root, "g", "1.0", package);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(version() / "ok")) << "the name must not be cut at the NUL";
}

TEST_F(UnpackTest, Refusals) {
  struct Case {
    const char* what;
    Zip package;
    std::string error;
  };
  // An expected error that ends in a colon and a space is only the start of the message. The last
  // case shows that a folder with the right name does not count as the entry page.
  Case cases[] = {
      {"manifest only in a subfolder",
       Zip().file("dist/zephub.manifest.json", kManifest).file("dist/index.html", "x"),
       "The package has no zephub.manifest.json."},
      {"manifest with a key twice",
       Zip().manifest(R"({"id":"g","version":"1.0","id":"g"})").file("dist/index.html", "x"),
       "The package's manifest can't be read: "},
      {"manifest of another version",
       Zip().manifest(R"({"id":"g","version":"2.0"})").file("dist/index.html", "x"),
       "The package is g 2.0, not g 1.0."},
      {"manifest with a bad entry",
       Zip().manifest(R"({"id":"g","version":"1.0","entry":"../x.html"})").file("x.html", "x"),
       "The package's manifest has an invalid path, entry or achievements file."},
      {"no entry page", Zip().manifest(kManifest).file("index.html", "x"),
       "The package has no dist/index.html."},
      {"no named entry page",
       Zip().manifest(R"({"id":"g","version":"1.0","entry":"main.html"})").file("dist/index.html", "x"),
       "The package has no main.html."},
      {"entry page only as a folder", Zip().manifest(kManifest).folder("dist/index.html/"),
       "The package has no dist/index.html."},
  };
  for (Case& c : cases) {
    auto r = unpack(c.package);
    ASSERT_FALSE(r.ok()) << c.what;
    // What follows the colon is the detail of the parse error, which this test leaves open.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_FALSE(fs::exists(staging())) << c.what;
    EXPECT_FALSE(fs::exists(version())) << c.what;
  }
}

// A manifest this reader cannot open (encrypted, or compressed with a method
// other than stored and deflate) is no manifest; the same kind of entry
// elsewhere in the package keeps the archive reader's answer.
TEST_F(UnpackTest, AManifestThatCannotBeOpenedIsNoManifest) {
  struct Case {
    const char* what;
    std::string manifest_name;
    std::uint16_t method;
    std::uint16_t flags;
    std::string error;
  };
  const std::string no_manifest = "The package has no zephub.manifest.json.";
  const std::string not_a_package = "The download isn't a valid game package.";
  // The flags follow the ZIP format: 0x0001 marks an encrypted entry and 0x0040 strong encryption,
  // so 0x0841 carries both on top of the 0x0800 that every case has.
  const Case cases[] = {
      {"manifest compressed with bzip2", "zephub.manifest.json", 12, 0x0800, no_manifest},
      {"manifest compressed with LZMA", "zephub.manifest.json", 14, 0x0800, no_manifest},
      {"manifest encrypted with AES", "zephub.manifest.json", 99, 0x0801, no_manifest},
      {"manifest encrypted, stored", "zephub.manifest.json", 0, 0x0801, no_manifest},
      {"manifest encrypted with strong encryption", "zephub.manifest.json", 0, 0x0841, no_manifest},
      {"another entry compressed with bzip2", "data/zephub.manifest.json", 12, 0x0800, not_a_package},
  };
  for (const Case& c : cases) {
    // The package path is reused and the version folder must be absent after each case, so every
    // case starts without the root.
    fs::remove_all(root);
    test_support::RawZip z;
    // When the odd entry is not the manifest, a good manifest goes in first, so the refusal can
    // only come from the other entry.
    if (c.manifest_name != "zephub.manifest.json") z.add("zephub.manifest.json", kManifest);
    test_support::RawZip::Entry e{c.manifest_name, c.method, c.flags};
    // Sizes and checksum are right for the plain text, less the closing NUL, so the method and
    // flags alone make the entry unreadable.
    e.compressed = e.size = sizeof kManifest - 1;
    e.crc = test_support::crc_of(kManifest);
    z.list(z.local(e, kManifest));
    z.add("dist/index.html", "x");
    z.write(package);
    auto r = games::unpack(root, "g", "1.0", package);
    if (r.ok()) {
      ADD_FAILURE() << c.what << ": unpacked";
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(staging())) << c.what;
    EXPECT_FALSE(fs::exists(version())) << c.what;
  }
}

TEST_F(UnpackTest, NotAnArchiveAndNoFile) {
  test_support::write_bytes(package, "this is not a zip archive, only text");
  auto r = games::unpack(root, "g", "1.0", package);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The download isn't a valid game package.");

  // A package that can't be opened gives the system's reason, not the message for a bad archive.
  auto missing = games::unpack(root, "g", "1.0", tmp.path() / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(UnpackTest, BadChecksumRemovesTheStagingFolder) {
  std::string data = "stored bytes of the level file, checked on the way";
  Zip()
      .manifest(kManifest)
      .file("dist/index.html", "x")
      .file("dist/level.dat", data).stored()
      .write(package);
  std::string bad = data;
  bad[3] = 'X';
  // Turns "stored" into "stoXed" without changing the length. Finding the text exactly once also
  // shows that the entry lies uncompressed in the package, so the checksum is all that can reveal
  // the change.
  ASSERT_EQ(test_support::patch_bytes(package, data, bad), 1);
  auto r = games::unpack(root, "g", "1.0", package);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "The package is damaged (dist/level.dat failed its check). Ask the developer to publish it again.");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(version()));
}

TEST_F(UnpackTest, DamagedCompressedDataIsReportedAsDamage) {
  std::string big = big_text();
  Zip().manifest(kManifest).file("dist/index.html", "x").file("dist/big.txt", big).write(package);
  // Flip bytes in the middle of the compressed stream of the big entry.
  std::string bytes = read_bytes(package);
  // The big entry makes up nearly all of the package, so the middle of the file lies in its
  // compressed data.
  std::size_t at = bytes.size() / 2;
  // XOR with a value other than zero changes every one of the 16 bytes. Whether inflating breaks
  // off or the checksum differs, the message must be the same.
  for (std::size_t i = at; i < at + 16; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  test_support::write_bytes(package, bytes);
  auto r = games::unpack(root, "g", "1.0", package);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "The package is damaged (dist/big.txt failed its check). Ask the developer to publish it again.");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UnpackTest, ReplacesAFolderOfTheSameVersionAndAStaleStagingFolder) {
  fs::create_directories(version() / "old");
  fs::create_directories(staging() / "leftover");
  auto r = unpack(Zip().manifest(kManifest).file("dist/index.html", "new"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(version() / "old"));
  // Staging that was not emptied first would carry its leftover into the new version folder.
  EXPECT_FALSE(fs::exists(version() / "leftover"));
  EXPECT_EQ(read_bytes(version() / "dist/index.html"), "new");
}

TEST_F(UnpackTest, EveryFailureAfterStagingRemovesTheStagingFolder) {
  struct Case {
    const char* what;
    Zip package;
    std::string error;
  };
  // The manifest and entry page are fine in every case, so work has begun when the error comes.
  // Names of 300 characters go past the 255 that common Linux file systems allow. The 2 MiB file
  // runs into the 1 MiB cap set below, while its package, one repeated letter, compresses to far
  // less and can still be written.
  Case cases[] = {
      {"a file where the archive wants a folder",
       Zip().manifest(kManifest).file("dist/index.html", "x").file("dist/index.html/x", "y"),
       "Not a directory"},
      {"a folder entry over a file",
       Zip().manifest(kManifest).file("dist/index.html", "x").folder("dist/index.html/"),
       "File exists"},
      {"a name too long for the file system",
       Zip().manifest(kManifest).file("dist/index.html", "x").file("dist/" + std::string(300, 'n'), "y"),
       "File name too long"},
      {"a folder name too long for the file system",
       Zip().manifest(kManifest).file("dist/index.html", "x").file(std::string(300, 'n') + "/a", "y"),
       "File name too long"},
      {"a file that does not fit", Zip().manifest(kManifest).file("dist/index.html", "x").file(
                                       "dist/big.bin", std::string(2 << 20, 'b')),
       "This computer couldn't unpack the game: File too large"},
  };
  for (Case& c : cases) {
    // Declared outside the block so that the result outlives the cap; the placeholder error would
    // show if the call never set it.
    core::Result<games::Installed> r = core::fail("not run");
    {
      test_support::FileSizeCap cap(1 << 20);
      r = unpack(c.package);
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(staging())) << c.what;
    EXPECT_FALSE(fs::exists(version())) << c.what;
  }
}

TEST_F(UnpackTest, HostileArchivesAreRefusedHavingWrittenNothingMuch) {
  // The archives are built around a good manifest and entry page, so a refusal has to come from
  // the hostile part.
  auto cases = test_support::hostile_archives({{"zephub.manifest.json", kManifest}, {"dist/index.html", "x"}});
  for (const test_support::Hostile& c : cases) {
    fs::remove_all(root);
    test_support::write_bytes(package, c.bytes);
    core::Result<games::Installed> r = core::fail("not run");
    std::int64_t grown = 0;
    {
      // Nothing hostile gets to write a file of 1 MiB, or to take 32 MiB.
      test_support::FileSizeCap cap(1 << 20);
      test_support::PeakMemory memory;
      r = games::unpack(root, "g", "1.0", package);
      // Read before the block ends, so the checks and their messages do not count towards the
      // growth.
      grown = memory.growth();
    }
    // Reports and goes on to the next archive, where an ASSERT would end the whole test at the
    // first one that unpacks.
    if (r.ok()) {
      ADD_FAILURE() << c.what << ": unpacked";
      continue;
    }
    // A case with a damaged name expects the error for that one entry; the others are refused as
    // archives.
    EXPECT_EQ(r.error(), c.damaged.empty() ? "The download isn't a valid game package."
                                           : "The package is damaged (" + c.damaged +
                                                 " failed its check). Ask the developer to publish it again.")
        << c.what;
    EXPECT_LT(grown, 32 << 20) << c.what;
    EXPECT_FALSE(fs::exists(staging())) << c.what;
    EXPECT_FALSE(fs::exists(version())) << c.what;
  }
}

TEST_F(UnpackTest, TheManifestIsReadOnlyWithinItsSize) {
  // The manifest is 26 bytes and sizeof gives 27, so 65536 - 27 + 1 = 65510 spaces bring it to
  // exactly 64 KiB. Trailing spaces are valid JSON.
  const std::string padded = std::string(kManifest) + std::string((64 << 10) - sizeof kManifest + 1, ' ');
  ASSERT_EQ(padded.size(), 64u << 10);
  struct Case {
    const char* what;
    test_support::Deflated manifest;
    std::uint64_t declared;
    std::string error;  // empty: unpacked
  };
  // The limit is inclusive: 65536 bytes pass and 65537 do not. The last case declares a small size
  // over data that inflates to 32 MiB, so it passes the size limit and has to be stopped while it
  // is being read.
  Case cases[] = {
      {"64 KiB of manifest", test_support::deflate_bytes(padded), padded.size(), ""},
      {"a byte more", test_support::deflate_bytes(padded + " "), padded.size() + 1,
       "The package's manifest can't be read: zephub.manifest.json is larger than 64 KiB"},
      {"32 MiB of spaces", test_support::deflate_repeated(" ", 32 << 20), 32 << 20,
       "The package's manifest can't be read: zephub.manifest.json is larger than 64 KiB"},
      {"32 MiB of spaces that say they are 10 bytes", test_support::deflate_repeated(" ", 32 << 20), 10,
       "The package's manifest can't be read: zephub.manifest.json failed its check"},
  };
  for (Case& c : cases) {
    test_support::RawZip z;
    test_support::RawZip::Entry m = z.deflated("zephub.manifest.json", c.manifest);
    // Changes only the declared size; the compressed data stays as it was.
    m.size = c.declared;
    z.list(m).add("dist/index.html", "x");
    z.write(package);
    core::Result<games::Installed> r = core::fail("not run");
    std::int64_t grown = 0;
    {
      test_support::PeakMemory memory;
      r = games::unpack(root, "g", "1.0", package);
      grown = memory.growth();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    } else if (r.ok()) {
      ADD_FAILURE() << c.what << ": accepted";
    } else {
      EXPECT_EQ(r.error(), c.error) << c.what;
      // Far below the 32 MiB the data would inflate to, so reading must stop early. The version
      // folder is not checked here, because the first case installs one and the root is kept
      // between cases.
      EXPECT_LT(grown, 8 << 20) << c.what;
    }
  }
}

TEST(UnpackError, Messages) {
  // The flag decides who is to blame: true names the damaged entry and sends the player to the
  // developer, false reports a failure of this computer and leaves the entry's name out.
  EXPECT_EQ(games::unpack_error("a/b.png", {true, "CRC error"}),
            "The package is damaged (a/b.png failed its check). Ask the developer to publish it again.");
  EXPECT_EQ(games::unpack_error("a/b.png", {false, "No space left on device"}),
            "This computer couldn't unpack the game: No space left on device");
}

TEST(Staging, FreshAndEmpty) {
  test_support::TempDir tmp;
  // A leftover of an earlier run, which must be gone from the folder that is handed back.
  fs::create_directories(tmp.path() / "g/.unpacking/old");
  auto s = games::staging(tmp.path(), "g");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, tmp.path() / "g/.unpacking");
  EXPECT_TRUE(fs::is_directory(*s));
  EXPECT_TRUE(fs::is_empty(*s));
}

}  // namespace
