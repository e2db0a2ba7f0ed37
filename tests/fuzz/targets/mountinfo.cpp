// The mount table (/proc/self/mountinfo), whose mount points carry names that
// users choose.
#include "fuzz_support.hpp"
#include "platform/desktop_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)platform::parse_mountinfo(fuzz::text(data, size));
  return 0;
}
