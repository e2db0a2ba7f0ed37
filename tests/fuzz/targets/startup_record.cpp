// startup.json, the start-minimized setting.
#include "fuzz_support.hpp"
#include "account/settings/settings.hpp"

// The result is dropped, so a run fails only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)settings::minimized_in(fuzz::text(data, size));
  return 0;
}
