#pragma once
// What a page's call may carry, and the texts of its refusals. The web
// process side of the bridge holds a call to these limits before it sends
// it; the application holds it to them again. No command needs arguments of
// more than a few hundred KiB.
#include <cstddef>

namespace platform {

// A command's key (its name) and its argument text, in UTF-8 bytes.
inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxArgumentBytes = 4 * 1024 * 1024;
// The most key and argument bytes that the calls of one page (all its
// frames) have on their way at once, from the page until the application
// has read them (or answered the call): further calls wait in their page
// until then. Two calls of the largest size fit, and beside them 1 MiB of
// smaller calls. How long a command then runs holds up nothing. A call
// always goes when none is on its way.
inline constexpr std::size_t kPageCallBytes = 2 * (kMaxKeyBytes + kMaxArgumentBytes) + 1024 * 1024;

// A key over the limit is not repeated in its refusal.
inline constexpr const char* kKeyTooLong = "The name of a command may be at most 1024 bytes long.";
inline constexpr const char* kArgumentsTooLong = "The arguments of a command may be at most 4194304 bytes long.";
// A call whose document is gone before it takes effect.
inline constexpr const char* kPageGone = "The page has gone away.";

}  // namespace platform
