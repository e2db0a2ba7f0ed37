/*
 * Turns 32 random bytes into URL-safe text, the verifier, and hashes that text into the challenge,
 * using the same encoder for both.
 */
#include "account/auth/pkce.hpp"

#include <openssl/sha.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace auth {

std::string base64url(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL: 32 bytes need 44 characters, which the resize
  // below cuts to 43.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.find('\0'));
  return out;
}

std::string challenge_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's text, not the random bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

ProofKey new_proof_key() {
  unsigned char random[32];
  std::size_t have = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so each round fills only what
  // is left.
  while (have < sizeof random) {
    ssize_t n = getrandom(random + have, sizeof random - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("the OS has randomness\n", stderr);
      std::abort();
    }
    have += static_cast<std::size_t>(n);
  }
  ProofKey key;
  key.verifier = base64url(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  key.challenge = challenge_of(key.verifier);
  return key;
}

}  // namespace auth
