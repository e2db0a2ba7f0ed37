// .downloads.json (the saved queue: an array of requests), a package source
// as pages give it, and the resume record of a partial download.
#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "library/downloads/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  (void)downloads::meta_etag(text);
  std::optional<core::Json> value = core::parse_strict(text);
  if (!value) return 0;
  if (auto source = downloads::read_source(*value)) {
    auto again = downloads::read_source(downloads::to_json(*source));
    FUZZ_CHECK(again && *again == *source);
  }
  if (!value->is_array()) return 0;
  for (const core::Json& item : *value) {
    auto saved = downloads::read_saved(item);
    if (!saved) continue;
    // What the queue saves, it reads back the same after a restart.
    auto written = core::parse_strict(core::pretty(downloads::to_json(*saved)));
    FUZZ_CHECK(written);
    auto again = downloads::read_saved(*written);
    FUZZ_CHECK(again && *again == *saved);
  }
  return 0;
}
