/*
 * Decodes minisign public keys and checks signature files against them with libsodium. Both paths
 * split the text into lines, decode the Base64 ones and require exact sizes before reading at
 * fixed offsets. Verification makes two Ed25519 checks with the same key, first over the content
 * or its digest, then over the signature and trusted comment; the first failure ends it with its
 * own text.
 */
#include "account/updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace updates {

namespace {

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at the first foreign character and still reports success, so the
  // text counts as decoded only when `end` reaches its end. The text's own size is room enough:
  // four characters give at most three bytes.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n\t ",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

core::Result<PublicKey> read_public_key(std::string_view base64_of_file) {
  const char* bad = "the update key is not a minisign public key";
  auto file = from_base64(base64_of_file);
  if (!file) return core::fail(bad);
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].rfind(kUntrusted, 0) != 0) return core::fail(bad);
  auto raw = from_base64(lines[1]);
  // Algorithm, key id and key make 42 bytes, so the key starts at offset 10.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return core::fail(bad);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

core::Status verify_signature(std::string_view bytes, std::string_view signature_file, const PublicKey& key) {
  const char* malformed = "the update's signature is not a minisign signature";
  if (sodium_init() < 0) return core::fail("the signature check could not start");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return core::fail(malformed);
  }
  auto signature = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!signature || signature->size() != 2 + 8 + 64 || !global || global->size() != 64) return core::fail(malformed);

  std::string algorithm = signature->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return core::fail(malformed);
  // Neither signature covers the key id; comparing it tells a wrong key apart from altered
  // content.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return core::fail("the update was signed with a different key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  // A prehashed signature covers the digest; a legacy one the bytes
  // themselves, checked where they lie.
  std::string digest_bytes;
  std::string_view message = bytes;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    digest_bytes.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    // Only a view, so `digest_bytes` is declared outside this block to last until the check below.
    message = digest_bytes;
  }
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0) {
    return core::fail("the update's signature does not match its content");
  }

  // The trusted comment is signed together with the signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig), 64);
  // What is signed is the 64 raw signature bytes, without algorithm or key id, then the comment
  // without its prefix and line ending; a single byte more or less fails the check.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return core::fail("the update signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace updates
