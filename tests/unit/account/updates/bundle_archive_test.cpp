// The update bundle's archive is read with the same checks as game packages
// and the editor component: hostile bundles are refused and the installed
// folder stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "account/updates/bundle.hpp"
#include "account/updates/installation.hpp"
#include "support/hostile_zips.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which the comparison with the old program's text then
// catches.
std::string read_installed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each archive goes through the same replacement step as an update, so a refusal has to come from
// unpacking, before the swap and the start.
TEST(BundleArchive, HostileBundlesAreRefusedAndTheInstallationKept) {
  for (const test_support::Hostile& c : test_support::hostile_archives({{"zephrin-desktop", "new program"}})) {
    test_support::TempDir tmp;
    fs::path installed = tmp.path() / "app";
    fs::create_directories(installed);
    std::ofstream(installed / "zephrin-desktop") << "old program";
    core::Status got;
    std::int64_t grown = 0;
    {
      // The file size cap of 1 MiB and the memory measurement last only for this block; the result
      // and the growth are declared outside it to be checked afterwards.
      test_support::FileSizeCap cap(1 << 20);
      test_support::PeakMemory memory;
      got = updates::replace_installation(
          installed, "zephrin-desktop",
          [&](const fs::path& fresh) { return updates::unpack_bundle(c.bytes, fresh); },
          [&](const fs::path&) -> core::Status {
            ADD_FAILURE() << c.what << ": started";
            return {};
          });
      grown = memory.growth();
    }
    if (got.ok()) {
      ADD_FAILURE() << c.what << ": installed";
      continue;
    }
    // An archive with no message of its own in damaged is reported as unreadable with the reason
    // appended; otherwise the reason stands alone.
    EXPECT_EQ(got.error(), c.damaged.empty() ? "the update bundle is not a readable archive: " + c.why : c.why)
        << c.what;
    EXPECT_LT(grown, 32 << 20) << c.what;
    EXPECT_EQ(read_installed(installed / "zephrin-desktop"), "old program") << c.what;
    // A half-unpacked folder left beside the installed one would make this 2.
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++left;
    EXPECT_EQ(left, 1u) << c.what << ": nothing but the installed folder";
  }
}

}  // namespace
