#pragma once
// Editor window labels: "game-" and the lower-case hex (no leading zeros) of
// the SipHash-1-3 (both keys 0) of the folder text followed by one 0xFF byte.
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// SipHash with one compression and three finalisation rounds. OpenSSL
// offers only the 2-4 variant, so the few lines live here.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The label of the editor window of `dir`, hashed exactly as given.
std::string window_label(const std::string& dir);

}  // namespace kiv
