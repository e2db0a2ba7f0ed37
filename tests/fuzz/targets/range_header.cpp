// The Range header of a request for a file: the file's length in decimal on
// the first line, the header's value on the rest.
#include <charconv>

#include "fuzz_support.hpp"
#include "protocol/from_disk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [length_text, value] = fuzz::first_line(fuzz::text(data, size));
  std::uint64_t length = 0;
  std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  protocol::RangeChoice choice = protocol::choose_range(value, length);
  if (const auto* span = std::get_if<protocol::ByteSpan>(&choice)) {
    // A span answered is inside the file.
    FUZZ_CHECK(span->start <= span->end && span->end < length);
  }
  return 0;
}
