#pragma once
// The proof key of one sign-in (S256 method): a random verifier that never
// leaves the application, and its challenge, which travels with the browser.
#include <string>
#include <string_view>

namespace auth {

struct ProofKey {
  std::string verifier;   // 43 characters of unpadded Base64url
  std::string challenge;  // unpadded Base64url of SHA-256 of the verifier's text
};

// Unpadded URL-safe Base64.
std::string base64url(std::string_view bytes);

// The S256 challenge of a verifier.
std::string challenge_of(std::string_view verifier);

// A fresh verifier from 32 bytes of the operating system's random source,
// with its challenge. The process stops when the system has no randomness.
ProofKey new_proof_key();

}  // namespace auth
