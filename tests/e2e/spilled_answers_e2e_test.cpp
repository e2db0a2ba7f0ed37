// Huge answers from the site on a small disk: the application's folders on a
// 256 MiB file system of their own while a crowd of answers, each larger than
// the whole disk, comes in. The answers end with 502, the disk keeps the
// room the application's other work needs (a game installs meanwhile and a
// setting is written), and nothing of the answers stays on the disk. On a
// disk with less free room than the answers leave, they load from memory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <thread>

#include "app_harness.hpp"
#include "core/files.hpp"
#include "core/spill_budget.hpp"
#include "support/zip_writer.hpp"

namespace e2e {
namespace {

using test_support::Answer;

constexpr std::uint64_t kDiskSize = 256 * kMiB;
constexpr std::uint64_t kHugeAnswer = 300 * kMiB;  // larger than the whole disk
constexpr int kCrowd = 20;
const char kSmallGamePackagePath[] = "/dl/games/star/p.zip";

// A tmpfs of `size` bytes mounted at `at` for as long as this lives.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::uint64_t size) : at_(at) {
    fs::create_directories(at);
    std::string options = "size=" + std::to_string(size);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::uint64_t free_bytes() const {
    struct statvfs disk {};
    ::statvfs(at_.c_str(), &disk);
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  }
  std::uint64_t used_bytes() const {
    struct statvfs disk {};
    ::statvfs(at_.c_str(), &disk);
    return static_cast<std::uint64_t>(disk.f_blocks - disk.f_bfree) * disk.f_frsize;
  }
  // What the named files on it take, each rounded up to whole pages.
  std::uint64_t named_bytes() const {
    std::uint64_t sum = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(at_, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error)) sum += (it->file_size(error) + 4095) / 4096 * 4096;
    }
    return sum;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The lowest free space of `disk` seen while this lives, read every few
// milliseconds.
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(const SmallDisk& disk) : disk_(disk), lowest_(disk.free_bytes()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::uint64_t now = disk_.free_bytes();
        if (now < lowest_) lowest_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~FreeSpaceWatch() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t lowest() const { return lowest_; }

 private:
  const SmallDisk& disk_;
  std::atomic<std::uint64_t> lowest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SpilledAnswersE2e, HugeAnswersOnASmallDiskLeaveItsRoomAndNothingBehind) {
  test_support::TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", kDiskSize);
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?)";

  ReportService report;
  // The game: a package of a few MiB, installed onto the small disk.
  std::string data(4 * kMiB, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  std::string package =
      test_support::Zip()
          .manifest(R"({"id":"star","version":"1.0"})")
          .file("dist/index.html", "<p>star</p>")
          .file("dist/data.bin", data)
          .stored()
          .bytes();
  report.service().answer(kSmallGamePackagePath, Answer(200, {}, package));

  // The site answers every call with more bytes than the disk holds, with
  // its library's few threads: the connection of each refused answer closes
  // at once, which frees its thread for the next call.
  test_support::TestService site;
  Answer huge(200, {{"Content-Type", "application/octet-stream"}});
  huge.generated_length = kHugeAnswer;
  site.answer_all([huge](const test_support::Recorded&) { return huge; });

  // A Hub whose settings page writes a setting and says how that went.
  fs::path hub = tmp.path() / "hub";
  fs::copy(source_dir() / "tests/fixtures/e2e-hub", hub, fs::copy_options::recursive);
  write_file(hub / "app-settings/index.html",
             "<!doctype html><meta charset=\"utf-8\"><script>\n"
             "__ZEPHRIN__.invoke('startup_set', {enabled: true, minimized: true}).then(\n"
             "  function (v) { return {ok: true, value: v}; }, function (e) { return {ok: false, error: String(e)}; })\n"
             "  .then(function (o) { fetch('" + report.base() + "/report', {method: 'POST', "
             "body: JSON.stringify({name: 'setting', value: o})}); });\n</script>\n");

  fs::path folders = tmp.path() / "disk";
  AppOptions options;
  options.hub = hub;
  options.env["ZEPHRIN_REMOTE"] = site.base();
  options.env["ZEPHRIN_DOWNLOADS_URL"] = report.base() + "/dl";
  options.env["XDG_DATA_HOME"] = (folders / "data").string();
  options.env["XDG_CACHE_HOME"] = (folders / "cache").string();
  options.env["XDG_CONFIG_HOME"] = (folders / "config").string();
  options.start_path = "spilled-answers.html?report=" + report.base() + "&count=" + std::to_string(kCrowd) +
                       "&url=" + report.base() + kSmallGamePackagePath + "&size=" + std::to_string(package.size()) +
                       "&sha=" + test_support::sha256_hex(package);

  FreeSpaceWatch watch(disk);
  RunningApp app(report, options);
  auto crowd = report.wait("crowd", 60s);
  ASSERT_TRUE(crowd) << app.log();
  auto setting = report.wait("setting", 20s);
  const std::uint64_t lowest = watch.lowest();
  std::cerr << "the disk came down to " << lowest / kMiB << " MiB free\n";

  // Every huge answer ended as too large.
  ASSERT_EQ((*crowd)["answers"].size(), static_cast<std::size_t>(kCrowd));
  for (const auto& answer : (*crowd)["answers"]) {
    EXPECT_EQ(answer.value("status", 0), 502) << answer.dump();
    EXPECT_EQ(answer.value("text", ""), "The site's answer is too large.") << answer.dump();
  }
  // The disk never filled: the answers took no more than their share.
  EXPECT_GE(lowest, core::kSpillReserve) << "the disk came down to " << lowest / kMiB << " MiB free";
  // The game installed meanwhile, and the setting was written.
  EXPECT_EQ((*crowd)["install"]["ok"], true) << crowd->dump();
  EXPECT_EQ((*crowd)["settings"]["ok"], true) << crowd->dump();
  ASSERT_TRUE(setting) << app.log();
  EXPECT_EQ((*setting)["ok"], true) << setting->dump();
  bool written = false;
  for (const auto& e : fs::recursive_directory_iterator(folders / "data")) {
    if (e.path().filename() == "startup.json") {
      written = read_text(e.path()) == R"({"enabled":true,"minimized":true})";
    }
  }
  EXPECT_TRUE(written);

  // Nothing of the answers is left: what the disk holds is its named files.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (disk.used_bytes() > disk.named_bytes() + kMiB && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(disk.used_bytes(), disk.named_bytes() + kMiB)
      << disk.used_bytes() / kMiB << " MiB used, " << disk.named_bytes() / kMiB << " MiB in named files";
}

// Answers on a disk with less room than the answers' budget leaves free
// (about 100 MiB): what is larger than the part of an answer held in memory
// at first is held in memory still, within the share that all such answers
// have there together, so the answers load whole (and, as the disk has no
// room for them, none is kept on it). Answers larger than that share still
// end with 502, and the disk keeps its room.
TEST(SpilledAnswersE2e, AnswersOnANearlyFullDiskLoadFromMemory) {
  test_support::TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", 100 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?)";
  constexpr int kFiles = 20;
  constexpr int kHuge = 10;

  // Files of 200 KiB to 2 MiB, each of its own bytes.
  test_support::TestService site;
  std::vector<std::string> digests;
  for (int n = 0; n < kFiles; ++n) {
    std::string body((200 + 97 * n) * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(((i + n) * 7919) >> 5);
    digests.push_back(test_support::sha256_hex(body));
    site.answer("/api/hosted-files/e2e/1/f" + std::to_string(n),
                Answer(200, {{"Content-Type", "application/octet-stream"}}, std::move(body)));
  }
  Answer huge(200, {{"Content-Type", "application/octet-stream"}});
  huge.generated_length = kHugeAnswer;
  site.answer_all([huge](const test_support::Recorded&) { return huge; });

  ReportService report;
  fs::path folders = tmp.path() / "disk";
  AppOptions options;
  options.env["ZEPHRIN_REMOTE"] = site.base();
  options.env["XDG_DATA_HOME"] = (folders / "data").string();
  options.env["XDG_CACHE_HOME"] = (folders / "cache").string();
  options.env["XDG_CONFIG_HOME"] = (folders / "config").string();
  options.start_path = "answer-rounds.html?report=" + report.base() + "&round=/api/hosted-files/e2e/1/f," +
                       std::to_string(kFiles) + "&round=/api/e2e/huge/," + std::to_string(kHuge);

  FreeSpaceWatch watch(disk);
  RunningApp app(report, options);
  auto rounds = report.wait("rounds", 60s);
  ASSERT_TRUE(rounds) << app.log();
  const std::uint64_t lowest = watch.lowest();
  std::cerr << "the disk came down to " << lowest / kMiB << " MiB free\n";
  ASSERT_EQ(rounds->size(), 2u) << rounds->dump();

  const auto& files = (*rounds)[0];
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  for (int n = 0; n < kFiles; ++n) {
    SCOPED_TRACE("file " + std::to_string(n));
    EXPECT_EQ(files[n].value("status", 0), 200) << files[n].dump();
    EXPECT_EQ(files[n].value("length", 0), (200 + 97 * n) * 1024) << files[n].dump();
    EXPECT_EQ(files[n].value("sha256", ""), digests[n]) << files[n].dump();
  }
  const auto& huge_ones = (*rounds)[1];
  ASSERT_EQ(huge_ones.size(), static_cast<std::size_t>(kHuge));
  for (const auto& answer : huge_ones) {
    EXPECT_EQ(answer.value("status", 0), 502) << answer.dump();
    EXPECT_EQ(answer.value("text", ""), "The site's answer is too large.") << answer.dump();
  }
  EXPECT_GT(lowest, 50 * kMiB) << "the disk came down to " << lowest / kMiB << " MiB free";
  // None of the files was kept on the disk that had no room for it.
  EXPECT_LT(disk.named_bytes(), 2 * kMiB) << disk.named_bytes() / kMiB << " MiB in named files";
}

}  // namespace
}  // namespace e2e
