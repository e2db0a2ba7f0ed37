// The strict JSON reader: every record file and service answer goes through
// it (an admitted call's argument text goes through its variant for
// arguments, call_arguments). What it reads, this program writes back as text
// that reads the same; what it refuses for depth, it refuses without
// building.
#include "core/json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  core::StrictReading reading = core::read_strict(text);
  FUZZ_CHECK(!reading.too_deep || !reading.value);
  FUZZ_CHECK(!reading.outer_key || reading.too_deep);
  std::optional<core::Json> value = core::parse_strict(text);
  FUZZ_CHECK(value.has_value() == reading.value.has_value());
  if (!value) return 0;
  FUZZ_CHECK(!core::depth_exceeds(*value, core::kMaxDepth));
  std::optional<core::Json> compact = core::parse_strict(core::compact(*value));
  FUZZ_CHECK(compact && *compact == *value);
  std::optional<core::Json> pretty = core::parse_strict(core::pretty(*value));
  FUZZ_CHECK(pretty && *pretty == *value);
  return 0;
}
