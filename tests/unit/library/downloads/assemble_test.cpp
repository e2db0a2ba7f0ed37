#include "library/assemble.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <map>

#include "core/fd.hpp"
#include "core/http.hpp"
#include "library/unpack.hpp"
#include "package_host.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::Zip;
using test_support::PackageHost;

const char kAssembledManifest[] = R"({"id":"g","version":"2.0"})";

std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

void put(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A ZIP64 end record for `count` entries in `dir_size` bytes at `dir_offset`,
// and the locator that points at it.
std::string zip64_record(std::uint64_t count, std::uint64_t dir_size, std::uint64_t dir_offset) {
  std::string record(56, '\0');
  put(record, 0, 0x06064b50, 4);
  put(record, 4, 44, 8);
  put(record, 24, count, 8);
  put(record, 32, count, 8);
  put(record, 40, dir_size, 8);
  put(record, 48, dir_offset, 8);
  return record;
}
std::string zip64_locator(std::uint64_t record_at) {
  std::string locator(20, '\0');
  put(locator, 0, 0x07064b50, 4);
  put(locator, 8, record_at, 8);
  put(locator, 16, 1, 4);
  return locator;
}

// Rewrites a package without comment into the ZIP64 form: a ZIP64 record and
// locator before an end record whose size and offset say 0xFFFFFFFF, with
// `comment` after it.
std::string as_zip64(const std::string& zip, const std::string& comment = "") {
  std::size_t eocd = zip.size() - 22;
  std::uint64_t size = get(zip, eocd + 12, 4), offset = get(zip, eocd + 16, 4), count = get(zip, eocd + 10, 2);
  std::string out = zip.substr(0, eocd);
  std::string record = zip64_record(count, size, offset), locator = zip64_locator(out.size());
  std::string end = zip.substr(eocd);
  put(end, 12, 0xFFFFFFFF, 4);
  put(end, 16, 0xFFFFFFFF, 4);
  put(end, 20, comment.size(), 2);
  return out + record + locator + end + comment;
}

struct AssembleTest : ::testing::Test {
  test_support::TestService service;
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "games";
  fs::path played = tmp.path() / "played" / "g" / "2.0";
  fs::path installed = root / "g" / "1.0";
  core::http::Client client;
  std::vector<int> sleeps;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::map<std::string, std::string> files;  // entry name -> bytes, for the files host
  std::function<void()> planned;  // runs once the plan is made, before it is carried out

  played::Fetching fetching() {
    played::Fetching f;
    f.client = &client;
    f.cancel = std::make_shared<std::atomic<bool>>(false);
    f.sleep = [this](std::chrono::seconds s) { sleeps.push_back(static_cast<int>(s.count())); };
    return f;
  }
  // Serves the package at /pkg.zip and each file under /files/.
  std::unique_ptr<PackageHost> host(const std::string& package) {
    auto h = std::make_unique<PackageHost>(service, "/pkg.zip", package);
    for (const auto& [name, bytes] : files) service.answer("/files/" + name, Answer(200, {}, bytes));
    return h;
  }
  std::string build(Zip b) {
    fs::path f = tmp.path() / "p.zip";
    b.write(f);
    return test_support::read_bytes(f);
  }
  core::Result<games::Installed> assemble(const std::string& package) {
    played::AssembleArgs a;
    a.played_folder = played;
    if (fs::exists(installed)) a.installed_folder = installed;
    a.games_root = root;
    a.id = "g";
    a.version = "2.0";
    a.package_url = service.base() + "/pkg.zip";
    a.package_size = package.size();
    a.files_base = service.base() + "/files";
    a.fetching = fetching();
    a.progress = [this](std::uint64_t r, std::uint64_t t) {
      if (progress.empty() && planned) planned();
      progress.emplace_back(r, t);
    };
    return played::assemble(a);
  }
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : service.requests())
      if (r.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

// The reuse rule at its edge: the played copy of big.bin is exactly half of
// all bytes, or one byte less.
TEST_F(AssembleTest, ReuseRuleAtHalf) {
  for (int less : {0, 1}) {
    SCOPED_TRACE(less);
    std::string index = "<p>two</p>", other = "other data";
    std::size_t half = sizeof(kAssembledManifest) - 1 + index.size() + other.size() - less;
    std::string big(half, 'b');
    files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}, {"dist/other.txt", other}};
    std::string package = build(Zip()
                                    .manifest(kAssembledManifest)
                                    .file("dist/index.html", index)
                                    .file("dist/big.bin", big)
                                    .file("dist/other.txt", other));
    auto h = host(package);
    write(played / "big.bin", big);
    auto r = assemble(package);
    if (less == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(test_support::read_bytes(root / "g" / "2.0" / "dist" / "big.bin"), big);
      EXPECT_FALSE(fs::exists(played / "big.bin"));  // moved out of the store
      EXPECT_EQ(test_support::read_bytes(root / "g" / "2.0" / "dist" / "other.txt"), other);
      std::uint64_t total = 2 * half;
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{sizeof(kAssembledManifest) - 1, total}));
      EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{total, total}));
      EXPECT_EQ(progress.size(), 4u);  // the start, then one per planned file
    } else {
      EXPECT_EQ(r.error(), "Too little of this version is on this computer.");
      EXPECT_FALSE(fs::exists(root / "g" / ".unpacking"));
      EXPECT_TRUE(fs::exists(played / "big.bin"));  // nothing was taken
    }
    fs::remove_all(root);
    progress.clear();
  }
}

TEST_F(AssembleTest, PlayedCopyFirstInstalledSecondAndAWrongCrcIsNotUsed) {
  std::string index = "<p>two</p>", shared = std::string(5000, 's'), both = std::string(5000, 'x');
  std::string package = build(Zip()
                                  .manifest(kAssembledManifest)
                                  .file("dist/index.html", index)
                                  .file("dist/shared.bin", shared)
                                  .file("dist/both.bin", both));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}};
  auto h = host(package);
  write(installed / "dist" / "shared.bin", shared);
  write(installed / "dist" / "both.bin", both);
  write(played / "both.bin", both);
  std::string wrong = shared;
  wrong[0] = 'S';
  write(played / "shared.bin", wrong);  // right size, other bytes
  auto r = assemble(package);
  ASSERT_TRUE(r.ok()) << r.error();
  fs::path placed = root / "g" / "2.0" / "dist";
  EXPECT_EQ(test_support::read_bytes(placed / "shared.bin"), shared);
  EXPECT_EQ(fs::hard_link_count(installed / "dist" / "shared.bin"), 2u);  // shared, not copied
  EXPECT_TRUE(fs::exists(played / "shared.bin"));  // the wrong copy stays
  EXPECT_FALSE(fs::exists(played / "both.bin"));   // the played copy was taken
  EXPECT_EQ(fs::hard_link_count(installed / "dist" / "both.bin"), 1u);
  EXPECT_EQ(count_prefix("/files/dist/"), 1u);  // only index.html was fetched
}

// Symbolic links are never reused, to a file or a folder, inside the
// installed version or out of it: the new version holds regular files with
// the package's bytes, and what the links lead to is left alone.
TEST_F(AssembleTest, LinksAreNotReused) {
  const std::string index = "<p>two</p>", big(1000, 'b'), a(100, 'a'), c(100, 'c'), p(100, 'p');
  std::string package = build(Zip()
                                  .manifest(kAssembledManifest)
                                  .file("dist/index.html", index)
                                  .file("dist/big.bin", big)
                                  .file("dist/a.bin", a)
                                  .file("dist/sub/c.bin", c)
                                  .file("dist/p.bin", p));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index},
           {"dist/a.bin", a}, {"dist/sub/c.bin", c}, {"dist/p.bin", p}};
  auto h = host(package);
  fs::path outside = tmp.path() / "outside";
  write(installed / "dist" / "big.bin", big);
  write(installed / "dist" / "twin.bin", a);
  fs::create_symlink(installed / "dist" / "twin.bin", installed / "dist" / "a.bin");
  write(outside / "sub" / "c.bin", c);
  fs::create_symlink(outside / "sub", installed / "dist" / "sub");
  write(outside / "p.bin", p);
  fs::create_directories(played);
  fs::create_symlink(outside / "p.bin", played / "p.bin");
  auto r = assemble(package);
  ASSERT_TRUE(r.ok()) << r.error();
  fs::path placed = root / "g" / "2.0" / "dist";
  for (const auto& [name, bytes] : {std::pair{"a.bin", a}, {"sub/c.bin", c}, {"p.bin", p}, {"big.bin", big}}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(placed / name))) << name;
    EXPECT_EQ(test_support::read_bytes(placed / name), bytes) << name;
  }
  EXPECT_EQ(fs::hard_link_count(installed / "dist" / "big.bin"), 2u);
  for (const fs::path& there : {installed / "dist" / "twin.bin", outside / "sub" / "c.bin", outside / "p.bin"}) {
    EXPECT_EQ(fs::hard_link_count(there), 1u) << there;
  }
  EXPECT_TRUE(fs::is_symlink(played / "p.bin"));
  EXPECT_EQ(count_prefix("/files/dist/"), 4u);  // index.html and the three behind links
}

// A copy is used as the file that was checked: once its name leads to
// another file (other bytes, or a link), the new version still gets the
// checked bytes, and a played copy's name given to another file stays in
// the played store.
TEST_F(AssembleTest, ACopyReplacedAfterItsCheckIsNotTaken) {
  const std::string index = "<p>two</p>", mine(100, 'i'), kept(100, 'p');
  std::string package = build(Zip()
                                  .manifest(kAssembledManifest)
                                  .file("dist/index.html", index)
                                  .file("dist/mine.bin", mine)
                                  .file("dist/kept.bin", kept));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}};
  auto h = host(package);
  write(installed / "dist" / "mine.bin", mine);
  write(played / "kept.bin", kept);
  const std::string other_mine(100, 'I'), other_kept(100, 'P');
  planned = [&] {
    write(tmp.path() / "other", other_mine);
    fs::rename(tmp.path() / "other", installed / "dist" / "mine.bin");
    write(tmp.path() / "other", other_kept);
    fs::rename(tmp.path() / "other", played / "kept.bin");
  };
  auto r = assemble(package);
  ASSERT_TRUE(r.ok()) << r.error();
  fs::path placed = root / "g" / "2.0" / "dist";
  EXPECT_EQ(test_support::read_bytes(placed / "mine.bin"), mine);
  EXPECT_EQ(test_support::read_bytes(placed / "kept.bin"), kept);
  EXPECT_EQ(test_support::read_bytes(installed / "dist" / "mine.bin"), other_mine);
  EXPECT_EQ(test_support::read_bytes(played / "kept.bin"), other_kept);
}

// A manifest unpacking would refuse as too large is refused before it is
// fetched, however much of the rest is on this computer.
TEST_F(AssembleTest, AManifestOverTheTextLimitIsRefusedUnfetched) {
  std::string big_manifest = std::string(kAssembledManifest) + std::string(65 << 10, ' ');
  std::string big(1 << 20, 'b');
  std::string package = build(Zip().manifest(big_manifest).file("dist/big.bin", big));
  files = {{"zephub.manifest.json", big_manifest}};
  auto h = host(package);
  write(played / "big.bin", big);
  auto r = assemble(package);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The package's manifest can't be read: zephub.manifest.json is larger than 64 KiB");
  EXPECT_EQ(count_prefix("/files/"), 0u);
  EXPECT_FALSE(fs::exists(root / "g" / "2.0"));
  EXPECT_TRUE(fs::exists(played / "big.bin"));
}

// More files than the disk is asked to read ahead of the one being checked:
// each still comes from where it should, in the package's order.
TEST_F(AssembleTest, ManyFilesFromEveryOrigin) {
  const std::string index = "<p>many</p>";
  Zip b;
  b.manifest(kAssembledManifest).file("dist/index.html", index);
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}};
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    std::string name = "dist/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    std::string bytes(1000 + 37 * i, static_cast<char>('a' + i % 26));
    b.file(name, bytes);
    if (i == 50) b.folder("dist/empty/").file("../outside", "x");
    names.push_back(name);
    if (i % 4 == 0) {
      files[name] = bytes;  // fetched
    } else if (i % 4 == 1) {
      write(played / name.substr(5), bytes);
    } else {
      write(installed / name, bytes);
      if (i % 4 == 3) write(played / name.substr(5), bytes + "!");  // a played copy of another size
    }
  }
  std::string package = build(b);
  auto h = host(package);
  auto r = assemble(package);
  ASSERT_TRUE(r.ok()) << r.error();
  for (int i = 0; i < 100; ++i) {
    const std::string& name = names[i];
    EXPECT_EQ(test_support::read_bytes(root / "g" / "2.0" / name),
              std::string(1000 + 37 * i, static_cast<char>('a' + i % 26)))
        << name;
    if (i % 4 == 1) {
      EXPECT_FALSE(fs::exists(played / name.substr(5))) << name;
    } else if (i % 4 >= 2) {
      EXPECT_EQ(fs::hard_link_count(installed / name), 2u) << name;
      if (i % 4 == 3) {
        EXPECT_TRUE(fs::exists(played / name.substr(5))) << name;
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(root / "g" / "2.0" / "dist" / "empty"));
  EXPECT_EQ(count_prefix("/files/dist/"), 26u);  // index.html and every fourth file
  EXPECT_EQ(progress.size(), 102u);  // the start, then one per planned file
}

// Files with no copy here are fetched while the other copies are checked: a
// fetch that fails ends the assembly with its reason and leaves nothing, and
// when those files alone are more than half of the bytes nothing is fetched.
TEST_F(AssembleTest, FilesWithNoCopyHere) {
  const std::string index = "<p>two</p>", big(20000, 'b'), a(3000, 'a'), c(3000, 'c');
  std::string package = build(Zip()
                                  .manifest(kAssembledManifest)
                                  .file("dist/index.html", index)
                                  .file("dist/a.bin", a)
                                  .file("dist/big.bin", big)
                                  .file("dist/c.bin", c));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}, {"dist/c.bin", c},
           {"dist/a.bin", std::string(3000, 'A')}};
  auto h = host(package);
  write(installed / "dist" / "big.bin", big);
  auto r = assemble(package);
  EXPECT_EQ(r.ok() ? "" : r.error(), "dist/a.bin isn't the file the package lists.");
  EXPECT_FALSE(fs::exists(root / "g" / "2.0"));
  EXPECT_FALSE(fs::exists(root / "g" / ".unpacking"));
  EXPECT_EQ(fs::hard_link_count(installed / "dist" / "big.bin"), 1u);

  service.answer("/files/dist/a.bin", Answer(200, {}, a));
  r = assemble(package);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const auto& [name, bytes] : {std::pair{"a.bin", a}, {"big.bin", big}, {"c.bin", c}}) {
    EXPECT_EQ(test_support::read_bytes(root / "g" / "2.0" / "dist" / name), bytes) << name;
  }

  fs::remove_all(root / "g" / "2.0");
  fs::remove(installed / "dist" / "big.bin");
  write(installed / "dist" / "c.bin", c);  // 3,000 bytes here, more than 23,000 not
  std::size_t before = count_prefix("/files/dist/");
  r = assemble(package);
  EXPECT_EQ(r.ok() ? "" : r.error(), "Too little of this version is on this computer.");
  EXPECT_EQ(count_prefix("/files/dist/"), before);
  EXPECT_FALSE(fs::exists(root / "g" / ".unpacking"));
}

// Files with no copy here are not fetched before the copies that are here
// were found to hold enough of the version: when the copies fail their
// check and the rule fails, nothing at all was downloaded for it.
TEST_F(AssembleTest, NothingIsFetchedForAVersionThatIsTooLittleHere) {
  Zip b;
  b.manifest(kAssembledManifest);
  files = {{"zephub.manifest.json", kAssembledManifest}};
  // 40% with no copy here, listed first; 60% in copies of the right size
  // and other bytes, large enough that checking them takes a while.
  const std::size_t piece = 1 << 20;
  for (int i = 0; i < 4; ++i) {
    std::string name = "dist/new" + std::to_string(i) + ".bin", bytes(piece, static_cast<char>('n' + i));
    b.file(name, bytes);
    files[name] = bytes;
  }
  for (int i = 0; i < 6; ++i) {
    std::string name = "dist/old" + std::to_string(i) + ".bin", bytes(piece, static_cast<char>('o' + i));
    b.file(name, bytes);
    bytes[piece / 2] ^= 1;
    write(installed / name, bytes);
  }
  std::string package = build(b);
  auto h = host(package);
  auto r = assemble(package);
  EXPECT_EQ(r.ok() ? "" : r.error(), "Too little of this version is on this computer.");
  EXPECT_EQ(count_prefix("/files/dist/"), 0u);
  EXPECT_FALSE(fs::exists(root / "g" / ".unpacking"));
}

TEST_F(AssembleTest, UnsafeNamesAreSkippedButCounted) {
  std::string big(4000, 'b');
  std::string package = build(Zip()
                                  .manifest(kAssembledManifest)
                                  .file("dist/index.html", "<p/>")
                                  .file("dist/big.bin", big)
                                  .file("../evil", std::string(10, 'e'))
                                  .file("/abs", std::string(10, 'a'))
                                  .folder("dist/assets/"));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", "<p/>"}};
  auto h = host(package);
  write(played / "big.bin", big);
  auto r = assemble(package);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_directory(root / "g" / "2.0" / "dist" / "assets"));
  EXPECT_FALSE(fs::exists(root / "g" / "evil"));
  EXPECT_FALSE(fs::exists(root / "g" / "2.0" / "abs"));
  EXPECT_EQ(count_prefix("/files/"), 2u);  // manifest and index.html only
  std::uint64_t total = sizeof(kAssembledManifest) - 1 + 4 + big.size() + 20;
  EXPECT_EQ(progress.front().second, total);
}

// Several entries for one file (the same name twice, or names that differ
// by "." and empty segments only): the version built is the one unpacking
// the package gives, where the last entry wins, whatever the order in which
// copies from here and fetched files are written; and the installed
// version's files are never written.
TEST_F(AssembleTest, EntriesForOneFileEndAsUnpackingLeavesThem) {
  const std::string index = "<p/>", big(20000, 'b'), x(4000, 'x'), y(300, 'y');
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Files entries;    // after the manifest, the index page and dist/big.bin
    Files installed;  // more files of the installed version
    Files played;     // files of the played store, by served name
    Files fetched;    // the single files the site serves
  };
  const Case cases[] = {
      {"the same name twice, the installed bytes first",
       {{"dist/a.bin", x}, {"dist/a.bin", y}}, {{"dist/a.bin", x}}, {}, {{"dist/a.bin", y}}},
      {"a name with a '.' segment after the installed one",
       {{"dist/a.bin", x}, {"dist/./a.bin", y}}, {{"dist/a.bin", x}}, {}, {{"dist/./a.bin", y}}},
      {"the installed bytes last",
       {{"dist/a.bin", y}, {"dist//a.bin", x}}, {{"dist/a.bin", x}}, {}, {{"dist/a.bin", y}}},
      {"a played copy first, then a name with no copy here",
       {{"dist/a.bin", x}, {"dist//a.bin", y}}, {}, {{"a.bin", x}}, {{"dist//a.bin", y}}},
      {"a name with no copy here first, then a played copy",
       {{"dist//a.bin", y}, {"dist/a.bin", x}}, {}, {{"a.bin", x}}, {{"dist//a.bin", y}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(played);
    test_support::RawZip zip;
    zip.add_stored("zephub.manifest.json", kAssembledManifest).add_stored("dist/index.html", index);
    zip.add_stored("dist/big.bin", big);
    for (const auto& [name, bytes] : c.entries) zip.add_stored(name, bytes);
    std::string package = zip.bytes();
    write(installed / "dist" / "big.bin", big);
    for (const auto& [name, bytes] : c.installed) write(installed / name, bytes);
    for (const auto& [name, bytes] : c.played) write(played / name, bytes);
    files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}};
    for (const auto& [name, bytes] : c.fetched) files[name] = bytes;
    auto was = test_support::file_tree(installed);
    auto h = host(package);

    auto r = assemble(package);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test_support::file_tree(installed), was);
    fs::path file = tmp.path() / "p.zip";
    test_support::write_bytes(file, package);
    fs::path unpacked = tmp.path() / "unpacked";
    fs::remove_all(unpacked);
    ASSERT_TRUE(games::unpack(unpacked, "g", "2.0", file).ok());
    EXPECT_EQ(test_support::file_tree(root / "g" / "2.0"), test_support::file_tree(unpacked / "g" / "2.0"));
    service.answer_all(nullptr);
  }
}

// A name that unpacking places where no plain relative name leads is left
// to unpacking: the assembly ends before it fetches anything, and the worker
// downloads the package whole.
TEST_F(AssembleTest, NamesOnlyUnpackingPlacesAreLeftToIt) {
  const std::string index = "<p/>", big(20000, 'b');
  for (std::string name : {"dist/../dist/c.bin", "./c.bin", "dist/./../c.bin", "dist\\c.bin", "c:d.bin",
                           "dist/c.bin/."}) {
    SCOPED_TRACE(name);
    fs::remove_all(root / "g" / "2.0");
    test_support::RawZip zip;
    zip.add_stored("zephub.manifest.json", kAssembledManifest).add_stored("dist/index.html", index);
    zip.add_stored("dist/big.bin", big).add_stored(name, "c");
    std::string package = zip.bytes();
    write(installed / "dist" / "big.bin", big);
    files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", index}};
    auto h = host(package);
    std::size_t before = count_prefix("/files/");
    auto r = assemble(package);
    EXPECT_EQ(r.ok() ? "" : r.error(), name + " can only be unpacked from the whole package.");
    EXPECT_EQ(count_prefix("/files/"), before);
    EXPECT_FALSE(fs::exists(root / "g" / ".unpacking"));
    EXPECT_FALSE(fs::exists(root / "g" / "2.0"));
    service.answer_all(nullptr);
  }
}

TEST_F(AssembleTest, FetchedNamesAreEncodedSegmentBySegment) {
  EXPECT_EQ(played::encode_segments("my file.png"), "my%20file%2Epng");
  EXPECT_EQ(played::encode_segments("a/b.c"), "a/b%2Ec");
  EXPECT_EQ(played::encode_segments("x-y_z~/q"), "x%2Dy%5Fz%7E/q");
  std::string big(4000, 'b');
  std::string package = build(
      Zip().manifest(kAssembledManifest).file("dist/index.html", "<p/>").file("dist/my file.png", "png").file(
          "dist/big.bin", big));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", "<p/>"}, {"dist/my file.png", "png"}};
  auto h = host(package);
  write(played / "big.bin", big);
  ASSERT_TRUE(assemble(package).ok());
  std::vector<std::string> targets;
  for (const auto& r : service.requests())
    if (r.path.rfind("/files/", 0) == 0) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/files/zephub%2Emanifest%2Ejson", "/files/dist/index%2Ehtml",
                                               "/files/dist/my%20file%2Epng"}));
}

TEST_F(AssembleTest, Zip64RecordAndDirectoryBeforeTheTail) {
  std::string big(4000, 'b');
  std::string plain = build(Zip().manifest(kAssembledManifest).file("dist/index.html", "<p/>").file("dist/big.bin", big));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", "<p/>"}};
  for (std::size_t comment : {std::size_t{0}, std::size_t{65500}}) {
    SCOPED_TRACE(comment);
    std::string package = as_zip64(plain, std::string(comment, 'c'));
    auto h = host(package);
    write(played / "big.bin", big);
    std::size_t before = count_prefix("/pkg.zip");
    auto r = assemble(package);
    ASSERT_TRUE(r.ok()) << r.error();
    // The tail alone, or the tail, the ZIP64 record and the directory.
    EXPECT_EQ(count_prefix("/pkg.zip") - before, comment == 0 ? 1u : 3u);
    fs::remove_all(root);
    service.answer_all(nullptr);
  }
}

// The package's end is read as its end record and the longest comment one
// can hold: 65,557 bytes (the whole package when it is smaller). A ZIP64 locator that this leaves out (behind a
// comment of the greatest length) is read on its own, and so is the record.
TEST_F(AssembleTest, TheTailIsTheEndRecordAndTheLongestComment) {
  std::string big(100'000, 'b');
  std::string plain = build(Zip().manifest(kAssembledManifest).file("dist/index.html", "<p/>").file("dist/big.bin", big));
  files = {{"zephub.manifest.json", kAssembledManifest}, {"dist/index.html", "<p/>"}};
  struct Case {
    const char* name;
    std::string package;
    std::size_t ranges;  // asked for in all
  };
  std::string longest_comment = plain;
  put(longest_comment, longest_comment.size() - 2, 0xFFFF, 2);
  longest_comment += std::string(0xFFFF, 'c');
  const Case cases[] = {
      {"no comment", plain, 1},
      // The tail, then the directory before it: none of the end record's
      // fields is at its maximum, so no ZIP64 locator is looked for.
      {"the longest comment", longest_comment, 2},
      // The locator, the ZIP64 record and the directory, each on its own.
      {"ZIP64 with the longest comment", as_zip64(plain, std::string(0xFFFF, 'c')), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = host(c.package);
    write(played / "big.bin", big);
    std::size_t before = service.requests().size();
    auto r = assemble(c.package);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> ranges;
    auto requests = service.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path == "/pkg.zip") ranges.push_back(requests[i].header("range").value_or("none"));
    }
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.size(), c.ranges);
    std::size_t start = c.package.size() >= 65557 ? c.package.size() - 65557 : 0;
    EXPECT_EQ(ranges.front(), "bytes=" + std::to_string(start) + "-" + std::to_string(c.package.size() - 1));
    fs::remove_all(root);
    service.answer_all(nullptr);
  }
}

TEST_F(AssembleTest, DirectoryReaderFailures) {
  std::string plain = build(Zip().manifest(kAssembledManifest).file("dist/index.html", "<p/>"));
  struct Case {
    std::string name;
    std::string package;
    std::string error;
  };
  std::string fake_end(22, '\0');
  put(fake_end, 0, 0x06054b50, 4);
  put(fake_end, 12, 10, 4);
  put(fake_end, 16, 0x7FFFFFF0, 4);  // far outside the package
  std::string with_comment = plain;
  put(with_comment, with_comment.size() - 2, fake_end.size(), 2);
  with_comment += fake_end;
  std::string no_manifest = build(Zip().file("dist/index.html", "<p/>"));
  // A ZIP64 locator before an end record that defers to it, pointing at
  // `record_at`, after `padding` bytes.
  auto locator_at = [](std::uint64_t record_at, std::size_t padding) {
    std::string locator(20, '\0');
    put(locator, 0, 0x07064b50, 4);
    put(locator, 8, record_at, 8);
    std::string end(22, '\0');
    put(end, 0, 0x06054b50, 4);
    put(end, 12, 0xFFFFFFFF, 4);
    put(end, 16, 0xFFFFFFFF, 4);
    return std::string(padding, '\0') + locator + end;
  };
  std::vector<Case> cases = {
      {"no end record", std::string(100, 'x'), "The package isn't a valid zip."},
      {"shorter than an end record", "PK", "The package isn't a valid zip."},
      // The match nearest the end wins, even inside the comment.
      {"signature in the comment", with_comment, "The package isn't a valid zip."},
      {"no manifest", no_manifest, "The package has no zephub.manifest.json."},
      // 2^64 - 2 + 56 wraps to 54, the package's size.
      {"ZIP64 record offset that wraps", locator_at(0xFFFFFFFFFFFFFFFEULL, 12), "The package isn't a valid zip."},
      {"ZIP64 record past the end", locator_at(30, 12), "The package isn't a valid zip."},
      {"ZIP64 record far past the end", locator_at(1ULL << 40, 12), "The package isn't a valid zip."},
  };
  for (const Case& c : cases) {
    auto h = host(c.package);
    auto r = assemble(c.package);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(root / "g" / ".unpacking")) << c.name;
  }
}

// End records that claim a huge central directory, or more entries than
// any package holds: the claim is refused before the directory is asked for,
// so a lying server costs no memory.
TEST_F(AssembleTest, AnEndRecordThatClaimsTooMuchIsRefusedUnread) {
  const std::uint64_t size = 8ull << 30;
  // An end record at the package's end saying `count` entries in `dir_size`
  // bytes at offset 0 (the ZIP64 form when a field does not fit).
  auto claiming = [](std::uint64_t count, std::uint64_t dir_size) {
    std::string end(22, '\0');
    put(end, 0, 0x06054b50, 4);
    put(end, 8, std::min<std::uint64_t>(count, 0xFFFF), 2);
    put(end, 10, std::min<std::uint64_t>(count, 0xFFFF), 2);
    put(end, 12, std::min<std::uint64_t>(dir_size, 0xFFFFFFFF), 4);
    if (count < 0xFFFF && dir_size < 0xFFFFFFFF) return end;
    return zip64_record(count, dir_size, 0) + zip64_locator(size - 22 - 20 - 56) + end;
  };
  struct Case {
    const char* name;
    std::string tail;
  };
  const Case cases[] = {
      {"a 4 GiB directory", claiming(3, 0xFFFFFFF0)},
      {"a 6 GiB ZIP64 directory", claiming(3, 6ull << 30)},
      {"40 million entries", claiming(40'000'000, 46ull * 40'000'000)},
  };
  for (const Case& c : cases) {
    std::uint64_t longest = 0;
    auto read = [&](std::uint64_t start, std::uint64_t end) -> core::Result<std::string> {
      longest = std::max(longest, end - start);
      if (end - start > (1u << 20)) return core::fail("asked for " + std::to_string(end - start) + " bytes");
      // Zeros, then the end records.
      std::string bytes(end - start, '\0');
      std::uint64_t tail_at = size - c.tail.size();
      for (std::uint64_t i = std::max(start, tail_at); i < end; ++i) bytes[i - start] = c.tail[i - tail_at];
      return bytes;
    };
    auto listed = played::entries(read, size);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error(), "The package isn't a valid zip.") << c.name;
    EXPECT_LE(longest, 65557u + 20u) << c.name;
  }
}

TEST_F(AssembleTest, RangeRequests) {
  std::string whole(1000, 'w');
  Answer not_ranged(200, {}, whole);
  not_ranged.as_written = true;
  service.answer("/whole", not_ranged);
  EXPECT_EQ(played::fetch_range(fetching(), service.base() + "/whole", 10, 20).error(),
            "The downloads server didn't answer a range.");
  EXPECT_TRUE(sleeps.empty());
  service.answer("/missing", Answer(404, {}, "no"));
  EXPECT_EQ(played::fetch_range(fetching(), service.base() + "/missing", 0, 5).error(),
            "The site answered 404 Not Found.");
  EXPECT_EQ(service.count("/missing"), 1u);
  service.answer("/busy", Answer(503, {}, "busy"));
  EXPECT_EQ(played::fetch_range(fetching(), service.base() + "/busy", 0, 5).error(),
            "The site answered 503 Service Unavailable.");
  EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(service.count("/busy"), 4u);
}

// Answers to a range request that are not that range end the read at their
// head, without a retry: a whole file, another range, a longer body.
TEST_F(AssembleTest, AnswersThatAreNotTheRangeEndAtOnce) {
  struct Case {
    const char* name;
    Answer answer;
  };
  auto as_written = [](Answer a) {
    a.as_written = true;
    return a;
  };
  const Case cases[] = {
      {"whole file", as_written(Answer(200, {}, std::string(1000, 'w')))},
      {"other range", as_written(Answer(206, {{"Content-Range", "bytes 0-9/1000"}}, std::string(10, 'o')))},
      {"other end", as_written(Answer(206, {{"Content-Range", "bytes 10-29/1000"}}, std::string(20, 'o')))},
      {"longer body", as_written(Answer(206, {{"Content-Range", "bytes 10-19/1000"}}, std::string(30, 'l')))},
      {"shorter body", as_written(Answer(206, {{"Content-Range", "bytes 10-19/1000"}}, std::string(5, 's')))},
      {"unreadable range", as_written(Answer(206, {{"Content-Range", "items 10-19/1000"}}, std::string(10, 'u')))},
  };
  for (const auto& c : cases) {
    std::string path = "/r/" + std::to_string(&c - cases);
    service.answer(path, c.answer);
    auto read = played::fetch_range(fetching(), service.base() + path, 10, 20);
    ASSERT_FALSE(read) << c.name << " was taken for the range";
    EXPECT_EQ(read.error(), "The downloads server didn't answer a range.") << c.name;
    EXPECT_EQ(service.count(path), 1u) << c.name;
  }
  EXPECT_TRUE(sleeps.empty());
  // The range itself, with or without its Content-Range, is the answer.
  service.answer("/right", as_written(Answer(206, {{"Content-Range", "bytes 10-19/1000"}}, "0123456789")));
  EXPECT_EQ(played::fetch_range(fetching(), service.base() + "/right", 10, 20).value(), "0123456789");
  service.answer("/bare", as_written(Answer(206, {}, "0123456789")));
  EXPECT_EQ(played::fetch_range(fetching(), service.base() + "/bare", 10, 20).value(), "0123456789");
}

// The most memory this process has held at once, in bytes, since the last
// reset_peak_memory().
std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A download host that ignores Range and sends a large package whole: the
// read of the package's end stops at the head, so none of it is held.
TEST_F(AssembleTest, AHostThatIgnoresRangesCostsNoMemory) {
  const std::uint64_t size = 256ull << 20;
  Answer whole(200, {{"Content-Type", "application/zip"}});
  whole.generated_length = size;
  whole.as_written = true;
  service.answer("/big.zip", whole);
  reset_peak_memory();
  std::uint64_t before = peak_memory();
  auto listed = played::entries(fetching(), service.base() + "/big.zip", size);
  std::uint64_t grown = peak_memory() - before;
  EXPECT_EQ(listed.error(), "The downloads server didn't answer a range.");
  EXPECT_LT(grown, 32ull << 20) << "the read held " << (grown >> 20) << " MiB";
  EXPECT_EQ(service.count("/big.zip"), 1u);
}

TEST_F(AssembleTest, SingleFiles) {
  played::Entry entry{"dist/a.txt", 5, crc_of("hello")};
  fs::path target = tmp.path() / "out" / "a.txt";
  service.answer("/ok", Answer(200, {}, "hello"));
  EXPECT_TRUE(played::fetch_file(fetching(), service.base() + "/ok", target, entry).ok());
  EXPECT_EQ(test_support::read_bytes(target), "hello");
  service.answer("/other", Answer(200, {}, "jello"));
  EXPECT_EQ(played::fetch_file(fetching(), service.base() + "/other", target, entry).error(),
            "dist/a.txt isn't the file the package lists.");
  EXPECT_EQ(service.count("/other"), 1u);
  // An answer longer than the entry stops where it goes past it.
  Answer endless(200);
  endless.generated_length = 256ull << 20;
  service.answer("/endless", endless);
  EXPECT_EQ(played::fetch_file(fetching(), service.base() + "/endless", target, entry).error(),
            "dist/a.txt isn't the file the package lists.");
  EXPECT_LE(fs::file_size(target), entry.size);
  // Two failures, then the file: sleeps of 1 and 2 seconds.
  test_support::PackageHost flaky(service, "/flaky", "hello");
  flaky.script(Answer(503, {}, ""));
  flaky.script(Answer(503, {}, ""));
  sleeps.clear();
  EXPECT_TRUE(played::fetch_file(fetching(), service.base() + "/flaky", target, entry).ok());
  EXPECT_EQ(sleeps, (std::vector<int>{1, 2}));
  // A cancel before the first attempt.
  auto f = fetching();
  f.cancel->store(true);
  EXPECT_EQ(played::fetch_file(f, service.base() + "/ok", target, entry).error(), "cancelled");
}

// A local copy is used only when it is a regular file, reached through no
// symbolic link, whose size and CRC-32 match; a FIFO is not waited on.
TEST(PlayedMatches, Table) {
  test_support::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& bytes) {
    fs::create_directories((tmp.path() / name).parent_path());
    std::ofstream(tmp.path() / name, std::ios::binary) << bytes;
    return name;
  };
  std::string big((1 << 20) * 2 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  std::string changed = big;
  changed[big.size() - 1] ^= 1;
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp.path() / "folder");
  write("elsewhere/e", "hello");
  fs::create_symlink(tmp.path() / "a", tmp.path() / "link");
  fs::create_symlink("a", tmp.path() / "relative-link");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "linked-folder");
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
    bool expected;
  };
  const Case cases[] = {
      {write("a", "hello"), 5, crc_of("hello"), true},
      {write("b", "hello"), 5, crc_of("jello"), false},
      {write("c", "hello"), 4, crc_of("hell"), false},
      {write("empty", ""), 0, 0, true},
      {write("big", big), big.size(), crc_of(big), true},
      {write("changed", changed), big.size(), crc_of(big), false},
      {write("in/a/folder", "hello"), 5, crc_of("hello"), true},
      {"in/./a//folder", 5, crc_of("hello"), true},
      {"elsewhere/e", 5, crc_of("hello"), true},
      {"missing", 0, 0, false},
      {"folder", 0, 0, false},
      {"fifo", 0, 0, false},
      {"link", 5, crc_of("hello"), false},
      {"relative-link", 5, crc_of("hello"), false},
      {"linked-folder/e", 5, crc_of("hello"), false},
      {"elsewhere/../a", 5, crc_of("hello"), false},
  };
  for (const Case& c : cases) {
    auto answer = std::async(std::launch::async, [&] {
      core::Fd f{played::open_plain(tmp.path(), c.name)};
      return f.fd >= 0 && played::matches(f.fd, c.size, c.crc);
    });
    if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      ::close(::open((tmp.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK));  // lets a reader blocked on the FIFO go
      ADD_FAILURE() << c.name << " was waited on";
      continue;
    }
    EXPECT_EQ(answer.get(), c.expected) << c.name;
  }
}

// What is shared is the open file, whatever its name leads to by then: a
// file whose name was given to another file is linked (while it has another
// name) or copied (with none left), and a file the target named before is
// left as it was.
TEST(PlayedShare, TheOpenFileIsShared) {
  test_support::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(tmp.path() / name, std::ios::binary) << bytes;
  };
  write("a", "hello");
  write("c", "hello");
  write("before", "other");
  fs::create_directories(tmp.path() / "out");
  fs::create_hard_link(tmp.path() / "before", tmp.path() / "out" / "c");
  core::Fd a{played::open_plain(tmp.path(), "a")}, c{played::open_plain(tmp.path(), "c")};
  ASSERT_TRUE(a.fd >= 0 && c.fd >= 0);
  fs::create_hard_link(tmp.path() / "a", tmp.path() / "a-too");
  write("jello", "jello");
  fs::rename(tmp.path() / "jello", tmp.path() / "a");
  write("jello", "jello");
  fs::rename(tmp.path() / "jello", tmp.path() / "c");

  auto linked = played::share(a.fd, tmp.path() / "out" / "new" / "a");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, played::Shared::Linked);
  struct stat open_file {}, shared {};
  ASSERT_EQ(::fstat(a.fd, &open_file), 0);
  ASSERT_EQ(::lstat((tmp.path() / "out" / "new" / "a").c_str(), &shared), 0);
  EXPECT_EQ(shared.st_ino, open_file.st_ino);
  EXPECT_EQ(test_support::read_bytes(tmp.path() / "out" / "new" / "a"), "hello");

  auto copied = played::share(c.fd, tmp.path() / "out" / "c");
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, played::Shared::Copied);
  EXPECT_EQ(test_support::read_bytes(tmp.path() / "out" / "c"), "hello");
  EXPECT_EQ(test_support::read_bytes(tmp.path() / "before"), "other");
  EXPECT_EQ(fs::hard_link_count(tmp.path() / "before"), 1u);
}

// A user without privileges links too: the file is shared, not copied.
TEST(PlayedShare, AnOrdinaryUserLinks) {
  test_support::TempDir tmp;
  fs::path folder = tmp.path() / "files";
  fs::create_directories(folder);
  std::ofstream(folder / "a", std::ios::binary) << "hello";
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((folder / "a").c_str(), kNobody, kNobody), 0);
  }
  auto link_as_user = [&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      std::_Exit(2);
    }
    core::Fd f{played::open_plain(folder, "a")};
    auto shared = played::share(f.fd, folder / "b");
    std::_Exit(shared.ok() && *shared == played::Shared::Linked ? 0 : 1);
  };
  // In a child process of this one (the default style), which links into
  // this test's folder.
  EXPECT_EXIT(link_as_user(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(fs::hard_link_count(folder / "a"), 2u);
}

TEST(PlayedNames, Table) {
  for (auto [name, ok] : std::vector<std::pair<const char*, bool>>{
           {"a.js", true}, {"img/a.png", true}, {"", false}, {".hidden", false}, {"a/.x", false},
           {"a//b", false}, {"a/", false}, {"../a", false}, {"/a", false}}) {
    EXPECT_EQ(played::served_name(name).has_value(), ok) << name;
  }
}

}  // namespace
