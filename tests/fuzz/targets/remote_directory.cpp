// The assembly's remote reader of a package's end records and central
// directory: the input is the whole package, served by ranges.
#include "fuzz_support.hpp"
#include "library/assemble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view package = fuzz::text(data, size);
  auto read = [&](std::uint64_t start, std::uint64_t end) -> core::Result<std::string> {
    // The reader never asks for bytes the package does not have.
    FUZZ_CHECK(start <= end && end <= package.size());
    return std::string(package.substr(start, end - start));
  };
  (void)played::entries(read, package.size());
  return 0;
}
