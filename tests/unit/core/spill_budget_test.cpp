#include "core/spill_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/body_file.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::uint64_t kMebi = 1024 * 1024;

// A disk whose free space the test sets, lowered by what the bodies write
// as a real one would be.
struct FakeDisk {
  std::atomic<std::uint64_t> free{0};
  std::atomic<bool> readable{true};
  core::SpillBudget::FreeSpace reader() {
    return [this]() -> std::optional<std::uint64_t> {
      if (!readable) return std::nullopt;
      return free.load();
    };
  }
};

// What one more grant gets, given the free space and what is granted and
// written already: at most a quarter of the room (free + written), and never
// below the reserve.
TEST(SpillBudget, GrantsAQuarterOfTheRoomAndKeepsTheReserve) {
  struct Case {
    const char* what;
    std::uint64_t free, granted, written, ask;
    bool granted_now;
  };
  const Case cases[] = {
      {"a quarter of an empty 1 GiB disk", 1024 * kMebi, 0, 0, 256 * kMebi, true},
      {"just past a quarter", 1024 * kMebi, 0, 0, 256 * kMebi + 1, false},
      {"written bytes count in the room", 769 * kMebi, 255 * kMebi, 255 * kMebi, kMebi, true},
      {"and in the quarter", 768 * kMebi, 256 * kMebi, 256 * kMebi, kMebi, false},
      {"granted room not written yet looks free", 1024 * kMebi, 200 * kMebi, 0, 56 * kMebi, true},
      {"and is not free", 1024 * kMebi, 200 * kMebi, 0, 57 * kMebi, false},
      {"the reserve stays free on a small disk", 160 * kMebi, 0, 0, 32 * kMebi, true},
      {"not a byte of it", 160 * kMebi, 0, 0, 32 * kMebi + 1, false},
      {"a disk below the reserve grants nothing", 100 * kMebi, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisk disk;
    core::SpillBudget budget(disk.reader());
    // The bodies there already, granted while the disk had more room.
    if (c.granted > 0) {
      disk.free = 1ull << 50;
      ASSERT_TRUE(budget.take(c.granted));
      budget.wrote(c.written);
    }
    disk.free = c.free;
    EXPECT_EQ(budget.take(c.ask), c.granted_now);
    EXPECT_EQ(budget.granted(), c.granted + (c.granted_now ? c.ask : 0));
  }
}

TEST(SpillBudget, GrantsNothingWhenTheDiskCannotBeMeasured) {
  FakeDisk disk;
  disk.free = 1ull << 40;
  disk.readable = false;
  core::SpillBudget budget(disk.reader());
  EXPECT_FALSE(budget.take(1));
  EXPECT_EQ(budget.granted(), 0u);
}

// Body files grow in steps within their shared budget; a file refused
// more room fails with kNoRoom, and a dropped file gives its room back.
TEST(SpillBudget, BodyFilesGrowWithinItAndGiveTheirRoomBack) {
  test_support::TempDir tmp;
  FakeDisk disk;
  disk.free = 4 * core::kSpillReserve;  // room for a quarter of that: the reserve
  // No share of memory: a body refused on the disk has nowhere else to go.
  auto budget = std::make_shared<core::SpillBudget>(disk.reader(), 0);
  const std::string piece(256 * 1024, 'x');

  auto first = core::BodyFile::create(tmp.path(), budget);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->append(piece));
  EXPECT_EQ(budget->granted(), core::kSpillStep);  // one step, not one per piece
  std::uint64_t written = 0;
  for (;;) {
    auto added = (*first)->append(piece);
    if (!added) {
      EXPECT_EQ(added.error(), core::BodyFile::kNoRoom);
      break;
    }
    written += piece.size();
    disk.free -= piece.size();
    ASSERT_LT(written, 4 * core::kSpillReserve) << "the budget never refused";
  }
  EXPECT_LE(budget->granted(), core::kSpillReserve);
  EXPECT_GT(budget->granted(), core::kSpillReserve - 2 * core::kSpillStep);

  // A second file finds no room while the first holds it.
  auto second = core::BodyFile::create(tmp.path(), budget);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->append(piece).error(), core::BodyFile::kNoRoom);

  disk.free += (*first)->size();
  first->reset();
  EXPECT_EQ(budget->granted(), 0u);
  EXPECT_TRUE((*second)->append(piece));
}

// A body file that its disk has no room for goes on in memory with what it
// held already, within the budget's share of memory, and gives that share
// back when it is dropped; one made to stay on the disk ends there instead.
TEST(SpillBudget, BodyFilesTheDiskHasNoRoomForGoOnInMemory) {
  struct Case {
    const char* what;
    std::uint64_t free;
    bool readable;
    std::uint64_t on_disk_first;  // what the disk takes before it refuses
  };
  const Case cases[] = {
      {"the budget refuses after two steps", core::kSpillReserve + 2 * core::kSpillStep, true, 2 * core::kSpillStep},
      {"the disk cannot be measured", 1ull << 40, false, 0},
  };
  constexpr std::uint64_t kShare = 4 * kMebi;
  std::string bytes(kShare + kMebi, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  const std::size_t piece = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir tmp;
    FakeDisk disk;
    disk.free = c.free;
    disk.readable = c.readable;
    auto budget = std::make_shared<core::SpillBudget>(disk.reader(), kShare);

    auto file = core::BodyFile::create(tmp.path(), budget);
    ASSERT_TRUE(file);
    std::uint64_t written = 0;
    for (; written < c.on_disk_first; written += piece) {
      ASSERT_TRUE((*file)->append(std::string_view(bytes).substr(written, piece)));
      EXPECT_FALSE((*file)->in_memory());
      disk.free -= piece;
    }
    // On in memory, up to the share and no further.
    for (;; written += piece) {
      auto added = (*file)->append(std::string_view(bytes).substr(written, piece));
      if (!added) {
        EXPECT_EQ(added.error(), core::BodyFile::kNoRoom);
        break;
      }
      EXPECT_TRUE((*file)->in_memory());
      EXPECT_EQ(budget->granted(), 0u);
      EXPECT_EQ(budget->in_memory(), written + piece);
    }
    EXPECT_EQ(written, kShare);
    auto read = (*file)->read(0, bytes.size());
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == bytes.substr(0, written));
    EXPECT_FALSE((*file)->link_to(tmp.path() / "named")) << "a body in memory has no file to name";

    // The share is taken: a file that would go on in memory finds no room,
    // nor does one that must stay on the disk.
    for (bool to_memory : {true, false}) {
      auto other = core::BodyFile::create(tmp.path(), budget, to_memory);
      ASSERT_TRUE(other);
      EXPECT_EQ((*other)->append(std::string_view(bytes).substr(0, 3 * core::kSpillStep)).error(),
                core::BodyFile::kNoRoom);
    }
    file->reset();
    EXPECT_EQ(budget->in_memory(), 0u);
    EXPECT_EQ(budget->granted(), 0u);
  }
}

}  // namespace
