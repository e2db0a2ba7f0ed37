// URL patterns of the permission tables: the pattern on the first line, an
// address on the rest.
#include <stdexcept>

#include "context/url_pattern.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern_text, url] = fuzz::first_line(fuzz::text(data, size));
  try {
    context::UrlPattern pattern{std::string(pattern_text)};
    (void)pattern.matches(url);
    (void)pattern.matches(pattern_text);
  } catch (const std::runtime_error&) {
    // a pattern this reader refuses
  }
  return 0;
}
