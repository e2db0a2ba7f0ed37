// The update endpoint's answer, and the semantic version it offers.
#include "context/config.hpp"
#include "fuzz_support.hpp"
#include "account/updates/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  updates::Settings settings;
  auto update = updates::read_manifest(fuzz::text(data, size), settings);
  if (!update) return 0;
  auto version = context::SemVer::try_parse(update->version);
  if (!version) return 0;
  // A version reads back from its own text as the same version.
  auto again = context::SemVer::try_parse(version->to_string());
  FUZZ_CHECK(again && again->compare(*version) == 0 && again->build == version->build);
  return 0;
}
