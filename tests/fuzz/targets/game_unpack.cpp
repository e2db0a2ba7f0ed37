// The game unpacker: the input is a package for game "g" at version "1.0".
// Nothing may appear outside the games folder.
#include "fuzz_support.hpp"
#include "library/unpack.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::TempDir scratch;
  const std::filesystem::path package = scratch.path() / "package.zip";
  fuzz::write_file(package, fuzz::text(data, size));
  auto installed = games::unpack(scratch.path() / "games", "g", "1.0", package);
  FUZZ_CHECK((fuzz::names_in(scratch.path()) == std::vector<std::string>{"games", "package.zip"}) ||
             (!installed && fuzz::names_in(scratch.path()) == std::vector<std::string>{"package.zip"}));
  if (installed) {
    std::error_code ec;
    FUZZ_CHECK(std::filesystem::is_regular_file(scratch.path() / "games" / "g" / "1.0" / installed->entry, ec));
  }
  return 0;
}
