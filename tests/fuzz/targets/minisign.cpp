// Update signatures: the Base64 of a public-key file on the first line, a
// signature file on the rest, checked against the fixed message below.
#include "fuzz_support.hpp"
#include "account/updates/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [key_text, signature] = fuzz::first_line(fuzz::text(data, size));
  auto key = updates::read_public_key(key_text);
  (void)updates::verify_signature("update bundle\n", signature, key ? *key : updates::PublicKey{});
  return 0;
}
