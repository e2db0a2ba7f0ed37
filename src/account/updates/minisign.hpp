#pragma once
// Signatures of update bundles in minisign's format: Ed25519 over the file
// itself (legacy "Ed") or over its BLAKE2b-512 digest (prehashed "ED"), plus
// the global signature over the signature and its trusted comment.
#include <array>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace updates {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads a public key given as the Base64 of a minisign public-key file
// (a comment line, then the key line).
core::Result<PublicKey> read_public_key(std::string_view base64_of_file);

// Checks `bytes` against the text of a minisign signature file; the error
// says what did not match.
core::Status verify_signature(std::string_view bytes, std::string_view signature_file, const PublicKey& key);

}  // namespace updates
