// Answers of any size through the scheme: whatever the site sends, memory
// stays bounded. Large bodies wait in files, endless ones end at the body
// limit, and thousands of large answers at once all arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/http.hpp"
#include "library/played.hpp"
#include "platform/memory/memory_app.hpp"
#include "protocol/forward.hpp"
#include "protocol/handle.hpp"
#include "remote/remote.hpp"
#include "support/process_limits.hpp"
#include "support/process_stats.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::TestService;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The crowd of large answers: under a sanitizer every transfer is many
// times slower, so a smaller crowd keeps the test within its time.
// For the same reason the endless answers end at a lower limit there; the
// memory they may hold is checked without a sanitizer.
#if ZEPHRIN_UNDER_TSAN || ZEPHRIN_UNDER_ASAN
constexpr std::size_t kCrowd = 500;
constexpr std::uint64_t kEndlessLimit = 16 * kMiB;
constexpr bool kEndlessMemoryChecked = false;
#else
constexpr std::size_t kCrowd = 5000;
constexpr std::uint64_t kEndlessLimit = 128 * kMiB;
constexpr bool kEndlessMemoryChecked = test_support::kSmallPeaksMeasurable;
#endif

struct LargeAnswers : ::testing::Test {
  test_support::TempDir tmp;
  TestService site{std::chrono::seconds(60)};
  platform::memory::MemoryApp app{tmp.path()};
  std::shared_ptr<remote::Remote> remote = remote::Remote::create(app, site.base(), "");

  void SetUp() override {
    fs::create_directories(tmp.path() / "hub");
    ::setenv("ZEPHRIN_HUB_DIR", (tmp.path() / "hub").c_str(), 1);
    app.manage(remote);
    app.manage(*played::Played::load(app));
    app.register_scheme("zephrin", protocol::scheme_handler(app));
  }
  void TearDown() override { ::unsetenv("ZEPHRIN_HUB_DIR"); }

  platform::SchemeResponse get(const std::string& path, platform::Headers headers = {}) {
    auto answer = app.request("zephrin", {"GET", "zephrin://localhost" + path, std::move(headers), ""});
    if (answer.wait_for(120s) != std::future_status::ready) throw std::runtime_error("no answer to " + path);
    return answer.get();
  }
  // Every file under the cache folder, names relative to it.
  std::vector<std::string> cached_files() {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(tmp.path() / "cache", error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file()) names.push_back(fs::relative(it->path(), tmp.path() / "cache").string());
    }
    return names;
  }
};

// An answer that never ends, forwarded to the page or filling the played
// store, ends at the body limit with 502 and nothing stored, holding no
// more memory than a little of it meanwhile.
TEST_F(LargeAnswers, EndlessAnswersEndAtTheLimitInLittleMemory) {
  remote->set_body_limit(kEndlessLimit);
  Answer endless;
  endless.generated_length = std::numeric_limits<std::uint64_t>::max();
  endless.chunked = true;
  site.answer_all([endless](const test_support::Recorded&) { return endless; });

  test_support::PeakMemory peak;
  for (std::string path : {"/api/hosted-files/endless.bin", "/g/g/1/endless.bin"}) {
    auto r = get(path);
    EXPECT_FALSE(r.failure) << path;
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, protocol::kTooLargeText) << path;
  }
  // A ranged read fills the played store with the whole file beside it.
  auto ranged = get("/g/g/1/filled.bin", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged.status, 502);
  auto store = app.state<played::Played>();
  fs::path filled = store->dir() / "g" / "1" / "filled.bin";
  for (int waited = 0; store->filling(filled) && waited < 600; ++waited) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(store->filling(filled)) << "the fill did not end";
  if (kEndlessMemoryChecked) {
    EXPECT_LT(peak.growth(), static_cast<std::int64_t>(64 * kMiB)) << "the endless answers took that much memory";
  }
  EXPECT_EQ(cached_files(), std::vector<std::string>{}) << "something was stored";
}

// An answer that declares a length past the limit ends at once.
TEST_F(LargeAnswers, ADeclaredLengthPastTheLimitEndsAtOnce) {
  remote->set_body_limit(kMiB);
  Answer declared;
  declared.generated_length = 8 * kMiB;
  site.answer("/api/hosted-files/big.bin", declared);
  auto r = get("/api/hosted-files/big.bin");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, protocol::kTooLargeText);
  EXPECT_EQ(cached_files(), std::vector<std::string>{});
  // At the limit it is whole.
  declared.generated_length = kMiB;
  site.answer("/api/hosted-files/big.bin", declared);
  auto whole = get("/api/hosted-files/big.bin");
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.body_file);
  EXPECT_EQ(whole.body_file->size(), kMiB);
}

// Thousands of forwarded 1 MiB answers at once all arrive whole, and the
// process's peak memory stays far below what their bodies add up to, also
// while every answer is held until the last one came (as a page waiting for
// all its fetches holds them). Their files take up to 5 GiB of disk
// meanwhile: on a smaller disk, as many as fit in a fifth of its free room.
TEST_F(LargeAnswers, ThousandsOfLargeAnswersAtOnceInBoundedMemory) {
  // Each request holds a socket at both ends in this process, and its body's file.
  const std::size_t count = test_support::disk_room(tmp.path(), test_support::open_file_room(kCrowd, 3), kMiB);
  Answer file;
  file.generated_length = kMiB;
  site.answer_all([file](const test_support::Recorded&) { return file; });
  auto handler = protocol::scheme_handler(app);

  std::mutex m;
  std::condition_variable cv;
  std::size_t answered = 0, whole = 0;
  std::string first_wrong;
  std::vector<platform::SchemeResponse> held;
  held.reserve(count);
  test_support::PeakMemory peak;
  for (std::size_t i = 0; i < count; ++i) {
    // A file of a game that is not installed: forwarded, never stored.
    std::string path = "/game/file-" + std::to_string(i) + ".bin";
    handler({"GET", "zephrin://localhost" + path, {}, ""}, [&, path](platform::SchemeResponse r) {
      bool ok = !r.failure && r.status == 200 && r.body_file && r.body_file->size() == kMiB;
      if (ok) {
        auto tail = r.body_file->read(kMiB - 3, 3);
        ok = tail && *tail == "ggg";
      }
      std::lock_guard lock(m);
      ++answered;
      whole += ok;
      if (!ok && first_wrong.empty()) {
        first_wrong = path + ": " + std::to_string(r.status) + " " + r.body.substr(0, 100) + (r.failure ? " " + *r.failure : "");
      }
      held.push_back(std::move(r));
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 300s, [&] { return answered == count; })) << answered << " of " << count;
  }
  EXPECT_EQ(whole, count) << first_wrong;
  EXPECT_LT(peak.growth(), static_cast<std::int64_t>(1024 * kMiB))
      << count << " answers of 1 MiB took that much memory at their peak";
  std::cerr << count << " answers of 1 MiB, peak memory growth " << peak.growth() / kMiB << " MiB\n";
}

}  // namespace
