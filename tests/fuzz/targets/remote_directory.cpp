// The assembly's remote reader of a package's end records and central
// directory: the input is the whole package, served by ranges. Where the
// entries it lists would go: plain relative names, one entry for each file.
#include <set>

#include "core/paths.hpp"
#include "fuzz_support.hpp"
#include "library/assemble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view package = fuzz::text(data, size);
  auto read = [&](std::uint64_t start, std::uint64_t end) -> core::Result<std::string> {
    // The reader never asks for bytes the package does not have.
    FUZZ_CHECK(start <= end && end <= package.size());
    return std::string(package.substr(start, end - start));
  };
  auto listed = played::entries(read, package.size());
  if (!listed) return 0;
  auto placed = played::places(*listed);
  if (!placed) return 0;
  FUZZ_CHECK(placed->size() == listed->size());
  std::set<std::string> files;
  for (std::size_t k = 0; k < placed->size(); ++k) {
    const std::string& place = (*placed)[k];
    if (place.empty()) continue;
    FUZZ_CHECK(core::plain_relative(place) && place.back() != '/');
    if ((*listed)[k].name.back() == '/') continue;
    // Without its "." and empty segments, no file is placed twice.
    std::string file;
    std::size_t start = 0;
    while (start <= place.size()) {
      std::size_t slash = std::min(place.find('/', start), place.size());
      std::string_view segment = std::string_view(place).substr(start, slash - start);
      if (!segment.empty() && segment != ".") file += "/" + std::string(segment);
      start = slash + 1;
    }
    FUZZ_CHECK(files.insert(file).second);
  }
  return 0;
}
