// Absolute URLs, relative references, and the percent-codings.
#include "core/url.hpp"
#include "fuzz_support.hpp"

namespace {

void check_codings(std::string_view text) {
  std::string lossy = core::utf8_lossy(text);
  // Repairing text that is already repaired must change nothing.
  FUZZ_CHECK(core::utf8_lossy(lossy) == lossy);
  std::string decoded = core::percent_decode_lossy(text);
  FUZZ_CHECK(core::utf8_lossy(decoded) == decoded);
  std::string encoded = core::percent_encode_all(text);
  for (char c : encoded) {
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '%');
  }
  // Encoding keeps the raw bytes, and the repair to UTF-8 happens on decoding. So the round trip
  // is compared with the repaired text: a lone byte 0xFF comes back as the replacement character,
  // not as 0xFF.
  FUZZ_CHECK(core::percent_decode_lossy(encoded) == lossy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  check_codings(text);
  static const core::Url kBase = *core::Url::parse("zephrin://localhost/games/a/index.html?x=1#top");
  (void)kBase.resolve(text);
  std::optional<core::Url> url = core::Url::parse(text);
  if (!url) return 0;
  (void)url->origin();
  (void)url->resolve("../b/./c?d#e");
  (void)url->resolve(text);
  // A URL's text parses back to the same URL.
  std::string written = url->to_string();
  std::optional<core::Url> again = core::Url::parse(written);
  // Host and path are compared as well as the text, since two different splits into parts could be
  // written as the same string.
  FUZZ_CHECK(again && again->to_string() == written && again->host == url->host && again->path == url->path);
  return 0;
}
