// The build's install step: the application lands in a folder of its own,
// marked as such, so an update may replace it; bin/ gets only a link.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/updates/installation.hpp"
#include "app_harness.hpp"

namespace e2e {
namespace {

TEST(InstallE2e, InstallsIntoAFolderOfItsOwn) {
  test_support::TempDir prefix;
  std::string command = std::string("'") + ZEPHRIN_CMAKE + "' --install '" + ZEPHRIN_BINARY_DIR + "' --prefix '" +
                        prefix.path().string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  fs::path folder = prefix.path() / "lib" / "zephrin-desktop";
  std::vector<fs::path> in_bin;
  for (const auto& e : fs::directory_iterator(prefix.path() / "bin")) in_bin.push_back(e.path().filename());
  EXPECT_EQ(in_bin, std::vector<fs::path>{"zephrin-desktop"});
  EXPECT_EQ(fs::read_symlink(prefix.path() / "bin" / "zephrin-desktop"), "../lib/zephrin-desktop/zephrin-desktop");
  EXPECT_TRUE(fs::is_regular_file(folder / "web-extensions" / "libzephrin_web_extension.so"));
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "zephrin-desktop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));

  // The running program's path is the link's target: its folder is the
  // installation an update replaces.
  auto installation = updates::installation_folder(fs::canonical(prefix.path() / "bin" / "zephrin-desktop"));
  ASSERT_TRUE(installation) << installation.error();
  EXPECT_EQ(*installation, folder);
  EXPECT_TRUE(updates::check_installation(folder, "zephrin-desktop"));
  // A program run from the build folder is not an installation.
  EXPECT_FALSE(updates::installation_folder(app_path()));
}

}  // namespace
}  // namespace e2e
