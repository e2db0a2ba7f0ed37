// The editor component's unpacker: the input is a package of "kiv" 1.0.0.
// Nothing may appear outside the component's folder.
#include "editor/component_unpack.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::TempDir scratch;
  const std::filesystem::path package = scratch.path() / "package.zip";
  fuzz::write_file(package, fuzz::text(data, size));
  auto unpacked = components::unpack(scratch.path() / "kiv", "kiv", "1.0.0", package);
  auto names = fuzz::names_in(scratch.path());
  FUZZ_CHECK(names == (std::vector<std::string>{"kiv", "package.zip"}) ||
             (!unpacked && names == std::vector<std::string>{"package.zip"}));
  if (unpacked) {
    FUZZ_CHECK(fuzz::names_in(scratch.path() / "kiv") == std::vector<std::string>{"current"});
  }
  return 0;
}
