#pragma once
// The application that a benchmark of the whole program starts.
#include <cstdio>
#include <filesystem>

namespace bench {

// The application built beside the benchmarks (in the build folder, above
// bench/); empty, said on standard error, when there is none.
inline std::filesystem::path built_application() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path app = self.parent_path().parent_path() / "zephrin-desktop";
  if (std::filesystem::exists(app)) return app;
  std::fprintf(stderr, "no application at %s\n", app.c_str());
  return {};
}

}  // namespace bench
