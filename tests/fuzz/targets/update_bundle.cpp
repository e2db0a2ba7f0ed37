// The update bundle reader: the input replaces an installation folder that
// holds the program "zephrin-desktop". Whatever happens, the folder is the
// old one or the new one, and nothing else is left beside it.
#include "fuzz_support.hpp"
#include "shell/updates/bundle.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::TempDir scratch;
  const std::filesystem::path installed = scratch.path() / "app";
  std::filesystem::create_directory(installed);
  fuzz::write_file(installed / "zephrin-desktop", "old");
  auto done = updates::install_bundle(fuzz::text(data, size), installed, "zephrin-desktop");
  FUZZ_CHECK(fuzz::names_in(scratch.path()) == std::vector<std::string>{"app"});
  std::error_code ec;
  FUZZ_CHECK(std::filesystem::is_regular_file(installed / "zephrin-desktop", ec));
  if (!done) FUZZ_CHECK(fuzz::names_in(installed) == std::vector<std::string>{"zephrin-desktop"});
  return 0;
}
