// The end-to-end binary's own main: in-process tests of the GTK backend's
// services use folders of their own, never the user's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  char pattern[] = "/tmp/zephrin-e2e-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root) {
    std::string r = root;
    setenv("XDG_CONFIG_HOME", (r + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (r + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (r + "/cache").c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  if (root) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return code;
}
