/*
 * Checks how a downloaded archive becomes the folder `current`, calling `unpack` directly with no
 * service or application. Entries go into the staging folder .unpacking first, and `current` is
 * replaced only after the package has passed, so a refused update has to leave the installed
 * version in place and no staging behind. The cases vary file modes, entry names, component.json,
 * damaged data and file system errors. For archives that could grow without bound, the tests also
 * limit file size or measure memory growth.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "editor/component_unpack.hpp"
#include "support/hostile_zips.hpp"
#include "support/process_limits.hpp"
#include "unit/editor/component_fixture.hpp"

namespace {

using namespace component_test;
using components::unpack;

// A component folder of its own for one case. `version` is what the caller asked for and has to
// match the archive's component.json. Calling `run` again on the same object unpacks over the
// earlier install, as an update does.
struct Unpacked {
  test_support::TempDir dir;
  fs::path root() const { return dir.path() / "kiv"; }
  core::Status run(const Zip& zip, const std::string& version = "1.0.0") {
    fs::create_directories(root());
    zip.write(root() / ".download.zip");
    return unpack(root(), "kiv", version, root() / ".download.zip");
  }
};

unsigned mode_of(const fs::path& path) {
  // A path that can't be examined gives 0, a mode no case expects, so a missing file fails the
  // comparison.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ComponentUnpack, ModesFromTheArchiveWithBinMadeExecutable) {
  struct Case {
    const char* name;
    std::optional<unsigned> recorded;
    unsigned expected;
  };
  // Files under bin/ get 0755 whatever was recorded; "binary/x" shows that the whole folder name
  // counts, not its first letters. Elsewhere the recorded mode loses write access for group and
  // others, so 0666 becomes 0644 and 0777 becomes 0755, while 0600 stays. Without a recorded mode
  // a file gets 0644.
  const Case cases[] = {
      {"bin/tool", 0600, 0755},        {"bin/deep/tool", 0640, 0755}, {"bin/plain", std::nullopt, 0755},
      {"lib/run.sh", 0755, 0755},      {"lib/data.txt", std::nullopt, 0644}, {"binary/x", 0600, 0600},
      {"lib/sticky", 04711, 0711},     {"lib/shared.txt", 0666, 0644},  {"lib/open", 0777, 0755},
      {"lib/link", 0120777, 0755},     {"bin/link", 0120777, 0755},
  };
  Zip zip = kiv_package("1.0.0");
  // Added to a complete package, because one without runtime or launcher would be refused before
  // any mode could be checked.
  for (const Case& c : cases) zip.file(c.name, "x", c.recorded);
  Unpacked u;
  ASSERT_TRUE(u.run(zip).ok());
  for (const Case& c : cases) {
    EXPECT_EQ(mode_of(u.root() / "current" / c.name), c.expected) << c.name;
  }
  EXPECT_EQ(read(u.root() / "current" / "runtime/editor-core/src/cli.ts"), "console.log('kiv')\n");
}

TEST(ComponentUnpack, UnsafeNamesAreSkippedAndFoldersMade) {
  Zip zip = kiv_package("1.0.0");
  zip.file("../escape.txt", "no").file("a/../../escape2.txt", "no").folder("empty/");
  Unpacked u;
  // A name that leads out of the folder costs only its own entry; the rest of the package is still
  // installed.
  ASSERT_TRUE(u.run(zip).ok());
  EXPECT_FALSE(fs::exists(u.root() / "escape.txt"));
  EXPECT_FALSE(fs::exists(u.dir.path() / "escape2.txt"));
  EXPECT_TRUE(fs::is_directory(u.root() / "current" / "empty"));
}

TEST(ComponentUnpack, RefusalsAndWhatTheyLeave) {
  struct Case {
    const char* what;
    Zip zip;
    std::string expected;
    bool staging_left;
  };
  Zip no_runtime;
  no_runtime.file("component.json", meta_json("1.0.0")).file("launcher/index.html", "x");
  Zip no_launcher;
  no_launcher.file("component.json", meta_json("1.0.0")).file("runtime/editor-core/src/cli.ts", "x");
  Zip launcher_folder;
  // The launcher path exists here, but as a folder. Existence alone is not enough: it has to be a
  // file.
  launcher_folder.file("component.json", meta_json("1.0.0"))
      .file("runtime/editor-core/src/cli.ts", "x")
      .folder("launcher/index.html/");
  Zip nested_meta;
  // component.json counts only at the top of the archive.
  nested_meta.file("sub/component.json", meta_json("1.0.0"));
  Zip bad_meta;
  bad_meta.file("component.json", R"({"id":"kiv","id":"kiv","version":"1.0.0","target":"x"})");
  Zip no_target;
  no_target.file("component.json", R"({"id":"kiv","version":"1.0.0"})");
  Zip other_target;
  other_target.file("component.json", meta_json("1.0.0", "", "x86_64-apple-darwin"));
  Zip other_version;
  other_version.file("component.json", meta_json("0.9.0"));
  Zip other_id;
  // Differs from the wanted id only in case, which is enough for a refusal.
  other_id.file("component.json", meta_json("1.0.0", "", kTriple, "KIV"));
  const std::string wrong_for =
      std::string("The download is {} for {}, not kiv 1.0.0 for ") + kTriple + ".";
  // The mismatch messages name what the archive says first and what was asked for second. A wrong
  // id, version or target each leads to this same sentence.
  Case cases[] = {
      {"no runtime", no_runtime, "The component is missing its runtime or launcher.", false},
      {"no launcher", no_launcher, "The component is missing its runtime or launcher.", false},
      {"launcher is a folder", launcher_folder, "The component is missing its runtime or launcher.", false},
      {"component.json only in a subfolder", nested_meta, "The component has no component.json.", false},
      {"newer plugin level", kiv_package("1.0.0", ",\"plugin\":3"),
       "kiv 1.0.0 needs a newer Zephrin. Update Zephrin, then install it again.", false},
      {"other target", other_target,
       std::string("The download is kiv 1.0.0 for x86_64-apple-darwin, not kiv 1.0.0 for ") + kTriple + ".", false},
      {"other version", other_version,
       std::string("The download is kiv 0.9.0 for ") + kTriple + ", not kiv 1.0.0 for " + kTriple + ".", false},
      {"other id", other_id,
       std::string("The download is KIV 1.0.0 for ") + kTriple + ", not kiv 1.0.0 for " + kTriple + ".", false},
  };
  for (Case& c : cases) {
    Unpacked u;
    core::Status got = u.run(c.zip);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
    EXPECT_FALSE(fs::exists(u.root() / "current")) << c.what;
    EXPECT_EQ(fs::exists(u.root() / ".unpacking"), c.staging_left) << c.what;
  }
  // Kept apart because these messages end in the reader's own text, so only their beginning is
  // compared. A repeated key and a missing target both count as unreadable.
  for (Zip zip : {bad_meta, no_target}) {
    Unpacked u;
    core::Status got = u.run(zip);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with("Its component.json can't be read: ")) << got.error();
  }
}

TEST(ComponentUnpack, SymlinkEntriesBecomeRegularFiles) {
  Zip zip = kiv_package("1.0.0");
  // Mode 0120777 marks a symbolic link, and the entry's data is the link's target.
  zip.file("lib/link", "../etc/passwd", 0120777);
  Unpacked u;
  ASSERT_TRUE(u.run(zip).ok());
  // `symlink_status` doesn't follow links, so a link that points to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(u.root() / "current/lib/link")));
  EXPECT_EQ(read(u.root() / "current/lib/link"), "../etc/passwd");
}

// The files a valid package needs, as pairs of name and content, so that the archives built from
// them don't fail for want of a runtime or launcher.
std::vector<std::pair<std::string, std::string>> kiv_files(const std::string& meta) {
  return {{"component.json", meta},
          {"runtime/editor-core/src/cli.ts", "console.log('kiv')\n"},
          {"launcher/index.html", "<!doctype html><title>KIV</title>"}};
}

TEST(ComponentUnpack, HostileArchivesAreRefusedHavingWrittenNothingMuch) {
  // The version in component.json matches the one asked for below, so a mismatch can't be the
  // reason for a refusal.
  for (const test_support::Hostile& c : test_support::hostile_archives(kiv_files(meta_json("2.0.0")))) {
    Unpacked u;
    // Installs 1.0.0 first, so that damage to an existing install would show.
    ASSERT_TRUE(u.run(kiv_package("1.0.0")).ok());
    write(u.root() / ".download.zip", c.bytes);
    core::Status got;
    std::int64_t grown = 0;
    {
      // Files may grow to 1 MiB (1 << 20) during the unpack. Both objects live only in this block,
      // and the growth is read before they go.
      test_support::FileSizeCap cap(1 << 20);
      test_support::PeakMemory memory;
      got = unpack(u.root(), "kiv", "2.0.0", u.root() / ".download.zip");
      grown = memory.growth();
    }
    if (got.ok()) {
      // Recorded without ending the test, so the remaining archives are still tried.
      ADD_FAILURE() << c.what << ": installed";
      continue;
    }
    EXPECT_EQ(got.error(), c.damaged.empty() ? "The download isn't a valid component." : c.why) << c.what;
    // 32 << 20 is 32 MiB, the most that memory may grow while an archive is being refused.
    EXPECT_LT(grown, 32 << 20) << c.what;
    EXPECT_FALSE(fs::exists(u.root() / ".unpacking")) << c.what;
    EXPECT_NE(read(u.root() / "current" / "component.json").find("1.0.0"), std::string::npos) << c.what;
  }
}

TEST(ComponentUnpack, ComponentJsonIsReadOnlyWithinItsSize) {
  const std::string meta = meta_json("1.0.0");
  // Trailing spaces are valid JSON, so the text can be filled up to exactly 64 KiB (65536 bytes)
  // without changing its meaning.
  const std::string padded = meta + std::string((64 << 10) - meta.size(), ' ');
  struct Case {
    const char* what;
    test_support::Deflated json;
    std::uint64_t declared;
    std::string error;  // empty: installed
  };
  // The limit is inclusive: 65536 bytes install and 65537 are refused. The last case declares 10
  // bytes for data that expands to 32 MiB, so the declared size alone can't be relied on and the
  // mismatch has to be noticed while reading.
  Case cases[] = {
      {"64 KiB of component.json", test_support::deflate_bytes(padded), padded.size(), ""},
      {"a byte more", test_support::deflate_bytes(padded + " "), padded.size() + 1,
       "Its component.json can't be read: component.json is larger than 64 KiB"},
      {"32 MiB of spaces", test_support::deflate_repeated(" ", 32 << 20), 32 << 20,
       "Its component.json can't be read: component.json is larger than 64 KiB"},
      {"32 MiB of spaces that say they are 10 bytes", test_support::deflate_repeated(" ", 32 << 20), 10,
       "Its component.json can't be read: component.json failed its check"},
  };
  for (Case& c : cases) {
    test_support::RawZip z;
    test_support::RawZip::Entry json = z.deflated("component.json", c.json);
    // Replaces the declared size but not the compressed data, so the two can disagree.
    json.size = c.declared;
    z.list(json).add("runtime/editor-core/src/cli.ts", "x").add("launcher/index.html", "x");
    Unpacked u;
    fs::create_directories(u.root());
    z.write(u.root() / ".download.zip");
    core::Status got;
    std::int64_t grown = 0;
    {
      test_support::PeakMemory memory;
      got = unpack(u.root(), "kiv", "1.0.0", u.root() / ".download.zip");
      grown = memory.growth();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error();
    } else if (got.ok()) {
      ADD_FAILURE() << c.what << ": accepted";
    } else {
      EXPECT_EQ(got.error(), c.error) << c.what;
      // 8 MiB is a quarter of what the large entries expand to, so inflating one whole in memory
      // before refusing it would fail here.
      EXPECT_LT(grown, 8 << 20) << c.what;
    }
  }
}

TEST(ComponentUnpack, EveryFailureAfterStagingRemovesTheStagingFolder) {
  struct Case {
    const char* what;
    Zip zip;
    std::string error;
  };
  Zip clash = kiv_package("1.0.0");
  // lib/a is written as a file first, and lib/a/b then needs a folder of that name.
  clash.file("lib/a", "file").file("lib/a/b", "under a file");
  Zip too_long = kiv_package("1.0.0");
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
  too_long.file("lib/" + std::string(300, 'n'), "x");
  Zip too_big = kiv_package("1.0.0");
  // 2 MiB of content, twice the cap of 1 MiB set around the run below.
  too_big.file("lib/big.bin", std::string(2 << 20, 'b'));
  // The expected errors are the system's own texts for the failed calls, passed on unchanged.
  Case cases[] = {
      {"a file where the archive wants a folder", clash, "Not a directory"},
      {"a name too long for the file system", too_long, "File name too long"},
      {"a file that does not fit", too_big, "File too large"},
  };
  for (Case& c : cases) {
    Unpacked u;
    core::Status got;
    {
      test_support::FileSizeCap cap(1 << 20);
      got = u.run(c.zip);
    }
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(u.root() / ".unpacking")) << c.what;
    EXPECT_FALSE(fs::exists(u.root() / "current")) << c.what;
  }
}

TEST(ComponentUnpack, PluginLevelsUpToTwoAreAccepted) {
  // A package without a plugin level is accepted as well, and extra keys such as "app" and "other"
  // don't make component.json unreadable.
  for (const char* extra : {"", ",\"plugin\":1", ",\"plugin\":2", ",\"app\":\"bin/kiv\",\"other\":[1]"}) {
    Unpacked u;
    EXPECT_TRUE(u.run(kiv_package("1.0.0", extra)).ok()) << extra;
  }
}

TEST(ComponentUnpack, NotAZipArchive) {
  Unpacked u;
  fs::create_directories(u.root());
  // Starts with the signature of a ZIP entry, so looking at the first four bytes alone would not
  // be enough to refuse it.
  write(u.root() / ".download.zip", "PK\x03\x04 this is not really an archive");
  core::Status got = unpack(u.root(), "kiv", "1.0.0", u.root() / ".download.zip");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "The download isn't a valid component.");
  EXPECT_FALSE(fs::exists(u.root() / ".unpacking"));
}

TEST(ComponentUnpack, DamagedEntryFailsWithTheReadersTextAndKeepsCurrent) {
  Unpacked u;
  ASSERT_TRUE(u.run(kiv_package("1.0.0")).ok());
  // A stored entry whose bytes no longer match its CRC.
  Zip zip = kiv_package("2.0.0");
  // Added last, so its local header is the last one in the archive and the backward searches below
  // find it.
  zip.file("data/blob.bin", std::string(4000, 'A'));
  fs::path file = u.root() / ".download.zip";
  zip.write(file);
  std::string bytes = read(file);
  // Compressed runs of 'A' are tiny; damage the middle of the deflate stream
  // of the last entry by flipping bytes just before the central directory.
  std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  std::size_t local = bytes.rfind(std::string("PK\x03\x04", 4), central);
  ASSERT_NE(local, std::string::npos);
  // A local header has 30 fixed bytes followed by the name. With the 13 characters of
  // data/blob.bin, the data starts 43 bytes after the header.
  std::size_t data = local + 30 + std::string("data/blob.bin").size();
  // Flips four bytes, at offsets 2 to 5 of the data, and stops short of the central directory.
  // Headers and directory stay intact, so the archive still opens and the error comes from reading
  // this entry.
  for (std::size_t i = data + 2; i < central && i < data + 6; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write(file, bytes);
  core::Status got = unpack(u.root(), "kiv", "2.0.0", file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "data/blob.bin failed its check");
  EXPECT_FALSE(fs::exists(u.root() / ".unpacking"));
  // The entries before the damaged one were fine, yet nothing of 2.0.0 may reach `current`.
  EXPECT_NE(read(u.root() / "current" / "component.json").find("1.0.0"), std::string::npos);
}

TEST(ComponentUnpack, SecondInstallLeavesOnlyCurrent) {
  Unpacked u;
  ASSERT_TRUE(u.run(kiv_package("1.0.0")).ok());
  // Stands for what an interrupted earlier install might leave. The folder isn't empty, so
  // clearing it takes a recursive removal.
  fs::create_directories(u.root() / ".old" / "stale");
  // Installing the version that is already there is allowed and replaces it.
  ASSERT_TRUE(u.run(kiv_package("1.0.0")).ok());
  EXPECT_TRUE(fs::exists(u.root() / "current" / "component.json"));
  EXPECT_FALSE(fs::exists(u.root() / ".old"));
  EXPECT_FALSE(fs::exists(u.root() / ".unpacking"));
}

}  // namespace
