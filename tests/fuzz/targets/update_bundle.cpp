// The update bundle reader: the input is unpacked as the new installation of
// a folder that holds the program "zephrin-desktop", and the new program never
// starts. Whatever the input, the installation afterwards is the old one, and
// nothing else is left beside it.
#include "fuzz_support.hpp"
#include "account/updates/bundle.hpp"
#include "account/updates/installation.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::TempDir scratch;
  const std::filesystem::path installed = scratch.path() / "app";
  std::filesystem::create_directory(installed);
  fuzz::write_file(installed / "zephrin-desktop", "old");
  const std::string_view bytes = fuzz::text(data, size);
  auto done = updates::replace_installation(
      installed, "zephrin-desktop",
      [&](const std::filesystem::path& fresh) { return updates::unpack_bundle(bytes, fresh); },
      [](const std::filesystem::path&) -> core::Status { return core::fail("not started"); });
  FUZZ_CHECK(!done);
  FUZZ_CHECK(fuzz::names_in(scratch.path()) == std::vector<std::string>{"app"});
  FUZZ_CHECK(fuzz::names_in(installed) == std::vector<std::string>{"zephrin-desktop"});
  FUZZ_CHECK(fuzz::read_file(installed / "zephrin-desktop") == "old");
  return 0;
}
