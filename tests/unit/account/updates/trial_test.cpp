// The record of an update on trial, read strictly since a start reads it
// from beside the installation, and the lock that one process holds on it.
#include "account/updates/trial.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The parsing tests pass this path as an argument and the folder is not created. The expected
// record path is built from its parent, /opt.
const fs::path kInstalled = "/opt/zephrin";

TEST(TrialRecord, RoundTrips) {
  for (bool confirmed : {false, true}) {
    for (bool abandoned : {false, true}) {
      // The inode is 2^64 - 1, the largest unsigned 64-bit value. A reader that went through a
      // signed integer or a double would not give it back exactly.
      updates::TrialRecord record{".zephrin-update-aB3xY9", 18446744073709551615ull, confirmed, abandoned};
      auto back = updates::read_trial_record(updates::trial_record_text(record), kInstalled);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->previous, record.previous);
      EXPECT_EQ(back->inode, record.inode);
      EXPECT_EQ(back->confirmed, confirmed);
      EXPECT_EQ(back->abandoned, abandoned);
    }
  }
  // The record is a sibling of the installation, so it stays in place when the folder itself is
  // moved or replaced.
  EXPECT_EQ(updates::trial_record_path(kInstalled), fs::path("/opt/.zephrin-update.json"));
}

// A trial under way is written as earlier versions wrote it, and what they
// wrote reads as before; an abandoned one says so with a fourth key.
TEST(TrialRecord, KeepsTheThreeKeysOfEarlierVersions) {
  // Three initializers leave `abandoned` at its default, and the text then has no such key. The
  // comparison is exact, so key order and the absence of spaces count as well.
  EXPECT_EQ(updates::trial_record_text({".zephrin-update-aB3xY9", 2, false}),
            R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false})");
  EXPECT_EQ(updates::trial_record_text({".zephrin-update-aB3xY9", 2, false, true}),
            R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false,"abandoned":true})");
  // Keys may come in any order. A missing `abandoned` reads as false, and so does an explicit
  // false, although the writer leaves that one out.
  const std::pair<std::string, bool> read[] = {
      {R"({"confirmed":true,"inode":7,"previous":".zephrin-update-aB3xY9"})", false},
      {R"({"previous":".zephrin-update-aB3xY9","abandoned":true,"inode":7,"confirmed":true})", true},
      {R"({"previous":".zephrin-update-aB3xY9","inode":7,"confirmed":true,"abandoned":false})", false},
  };
  for (const auto& [text, abandoned] : read) {
    auto record = updates::read_trial_record(text, kInstalled);
    ASSERT_TRUE(record) << text << ": " << record.error();
    EXPECT_EQ(record->inode, 7u) << text;
    EXPECT_TRUE(record->confirmed) << text;
    EXPECT_EQ(record->abandoned, abandoned) << text;
  }
}

TEST(TrialRecord, RefusesAnythingElse) {
  // Each text is paired with its exact reason. Trailing text, a repeated key and a nested value
  // all count as no JSON object. The name needs six letters or digits after its prefix: aB3xY has
  // five, and aB3.Y9 has six characters but one is a dot. The last case is 5002 bytes long and is
  // refused for its length, before its missing keys are noticed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is not a JSON object"},
      {"[]", "it is not a JSON object"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false} x)", "it is not a JSON object"},
      {R"({"previous":".zephrin-update-aB3xY9","previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false})",
       "it is not a JSON object"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false,"more":1})",
       "it has an unknown key"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2})", "it lacks a key"},
      {R"({"previous":".zephrin-update-aB3xY9","device":1,"inode":2,"confirmed":false})", "it has an unknown key"},
      {R"({"previous":{"a":1},"inode":2,"confirmed":false})", "it is not a JSON object"},
      {R"({"previous":1,"inode":2,"confirmed":false})", "its previous is not a text"},
      {R"({"previous":"../etc","inode":2,"confirmed":false})",
       "its previous is not a folder of an update beside the installation"},
      {R"({"previous":".zephrin-update-aB3/../x","inode":2,"confirmed":false})",
       "its previous is not a folder of an update beside the installation"},
      {R"({"previous":".zephrin-update-aB3.Y9","inode":2,"confirmed":false})",
       "its previous is not a folder of an update beside the installation"},
      {R"({"previous":".zephrin-update-aB3xY","inode":2,"confirmed":false})",
       "its previous is not a folder of an update beside the installation"},
      {R"({"previous":".other-update-aB3xY9","inode":2,"confirmed":false})",
       "its previous is not a folder of an update beside the installation"},
      {R"({"previous":"zephrin","inode":2,"confirmed":false})",
       "its previous is not a folder of an update beside the installation"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":-1,"confirmed":false})", "its inode is not a number"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2.5,"confirmed":false})",
       "its inode is not a number"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":"yes"})",
       "its confirmed is not true or false"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false,"abandoned":1})",
       "its abandoned is not true or false"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2,"abandoned":true})", "it lacks a key"},
      {R"({"previous":".zephrin-update-aB3xY9","inode":2,"confirmed":false,"abandoned":true,"more":1})",
       "it has an unknown key"},
      {std::string(5000, ' ') + "{}", "it is too long"},
  };
  for (const auto& [text, why] : cases) {
    auto record = updates::read_trial_record(text, kInstalled);
    ASSERT_FALSE(record) << text;
    EXPECT_EQ(record.error(), why) << text;
  }
}

TEST(TrialRecord, IsWrittenBesideTheInstallationAndReadBack) {
  test_support::TempDir dir;
  fs::path installed = dir.path() / "zephrin";
  fs::create_directory(installed);
  // No record is a success that holds nothing, unlike a record that can't be read. Hence the two
  // levels to check: the result first, then the optional inside it.
  auto none = updates::load_trial_record(installed);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // No folder of that name exists here. Saving and loading both succeed, so neither looks for it.
  ASSERT_TRUE(updates::save_trial_record(installed, {".zephrin-update-abcdef", 2, false}));
  auto loaded = updates::load_trial_record(installed);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->previous, ".zephrin-update-abcdef");
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the next load.
  std::ofstream(updates::trial_record_path(installed)) << "{}";
  EXPECT_EQ(updates::load_trial_record(installed).error(), "it lacks a key");
  updates::remove_trial_record(installed);
  // The exact list shows that the record is gone and that saving left no temporary file beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}), std::vector<fs::path>{installed});
}

TEST(TrialLock, OneHolderAtATime) {
  test_support::TempDir dir;
  // The folder is not created: the lock can be taken while just its parent exists.
  fs::path installed = dir.path() / "zephrin";
  auto first = updates::TrialLock::try_take(installed);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->covers(installed));
  // The last component is the same, but the lock belongs to one full path.
  EXPECT_FALSE(first->covers("/tmp/elsewhere/zephrin"));
  // The refusal holds inside one process too, not just between two.
  EXPECT_FALSE(updates::TrialLock::try_take(installed));
  first->release();
  // `first` is still alive here, so it is `release` and not the destructor that frees the lock.
  EXPECT_TRUE(updates::TrialLock::try_take(installed));
}

// A start waits for the holder within its limit, and only when there is one.
TEST(TrialLock, IsWaitedForWithinALimit) {
  using namespace std::chrono_literals;
  test_support::TempDir dir;
  fs::path installed = dir.path() / "zephrin";
  int waits = 0;
  auto waiting = [&waits] { ++waits; };
  auto held = updates::TrialLock::try_take(installed);
  ASSERT_TRUE(held);
  // Kept past the limit: none, after one wait of the whole limit.
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(updates::TrialLock::take(installed, 300ms, waiting));
  // Just a lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(waits, 1);
  // Let go meanwhile: taken.
  std::thread holder([&held] {
    // The delay lets the call below find the lock held and start a wait. Released earlier, the
    // lock would be taken at once and `waits` would stay at 1.
    std::this_thread::sleep_for(200ms);
    held->release();
  });
  auto taken = updates::TrialLock::take(installed, 30s, waiting);
  // Joined before the assertion, since leaving the test with a joinable thread would end the
  // process.
  holder.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->covers(installed));
  EXPECT_EQ(waits, 2);
  // Free, or a folder that can't be opened: at once, without waiting.
  taken->release();
  EXPECT_TRUE(updates::TrialLock::take(installed, 30s, waiting));
  EXPECT_FALSE(updates::TrialLock::take(dir.path() / "gone" / "zephrin", 30s, waiting));
  // Still two: one wait that ran out and one that succeeded. The last two calls added none,
  // despite their limit of 30 seconds.
  EXPECT_EQ(waits, 2);
}

}  // namespace
