// Window label patterns: the pattern on the first line, a label on the rest.
#include <stdexcept>

#include "context/glob.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern_text, label] = fuzz::first_line(fuzz::text(data, size));
  try {
    context::Glob glob{std::string(pattern_text)};
    (void)glob.matches(label);
  } catch (const std::runtime_error&) {
    // a pattern this reader refuses
  }
  return 0;
}
