/*
 * Turns a folder's text into a repeatable window label by hashing it. Whole 8-byte words go in
 * first, then a closing word made of the leftover bytes and the length.
 */
#include "editor/kiv/window_label.hpp"

#include <cstdio>

namespace kiv {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Shifting puts the first byte lowest, so the result doesn't depend on the machine's byte
    // order.
    for (int j = 0; j < 8; ++j) m |= std::uint64_t(bytes[i + j]) << (8 * j);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // With 13 bytes, `whole` is 8: five leftover bytes fill the low end and 13 sits in the top byte.
  // At most seven are left over, so the two never overlap.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t j = 0; j < n % 8; ++j) last |= std::uint64_t(bytes[whole + j]) << (8 * j);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string window_label(const std::string& dir) {
  std::string bytes = dir;
  bytes.push_back(static_cast<char>(0xff));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(0, 0, bytes)));
  return std::string("game-") + hex;
}

}  // namespace kiv
