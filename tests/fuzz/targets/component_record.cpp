// component.json of the editor component, and the service's description of
// its newest build.
#include "editor/components.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  (void)components::Meta::parse(text);
  (void)components::Build::parse(text);
  return 0;
}
