// install.json and pending.json: the record of an installed game version.
#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "library/installed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<games::Installed> record = games::parse_installed(fuzz::text(data, size));
  if (!record) return 0;
  // A record read is written back as one that reads the same.
  FUZZ_CHECK(games::parse_installed(core::pretty(games::to_json(*record))) == record);
  return 0;
}
