// The strict JSON reader: every record file and service answer goes through
// it. What it reads, this program writes back as text that reads the same.
#include "core/json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<core::Json> value = core::parse_strict(fuzz::text(data, size));
  if (!value) return 0;
  std::optional<core::Json> compact = core::parse_strict(core::compact(*value));
  FUZZ_CHECK(compact && *compact == *value);
  std::optional<core::Json> pretty = core::parse_strict(core::pretty(*value));
  FUZZ_CHECK(pretty && *pretty == *value);
  return 0;
}
