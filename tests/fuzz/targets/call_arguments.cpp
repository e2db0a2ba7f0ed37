// A page's argument text, as the page bridge reads it for an admitted call:
// strictly, but with repeated keys and escapes of half a surrogate pair let
// through and noted under the outer key they are in. What the strict reader
// takes, this reads the same and notes nothing; what this reads, this
// program writes back as text that the strict reader takes.
#include "core/json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view original = fuzz::text(data, size);
  std::string text(original);
  core::ArgumentReading arguments = core::read_arguments(text);
  FUZZ_CHECK(text.size() == original.size());
  const core::StrictReading& reading = arguments.reading;
  FUZZ_CHECK(!reading.too_deep || !reading.value);
  if (std::optional<core::Json> strict = core::parse_strict(original)) {
    FUZZ_CHECK(reading.value && *reading.value == *strict);
    FUZZ_CHECK(arguments.faults.empty());
  }
  if (!reading.value) {
    FUZZ_CHECK(arguments.faults.empty());
    return 0;
  }
  for (const auto& [key, why] : arguments.faults) {
    FUZZ_CHECK(reading.value->is_object() && reading.value->contains(key) && !why.empty());
  }
  FUZZ_CHECK(!core::depth_exceeds(*reading.value, core::kMaxDepth));
  std::optional<core::Json> again = core::parse_strict(core::compact(*reading.value));
  FUZZ_CHECK(again && *again == *reading.value);
  return 0;
}
