#pragma once
// The address that a call made by a document's script carries.
//
// A frame's address is the address of the document it is about to show: while
// a document runs its pagehide and unload handlers after a navigation was
// started, its frame already reports the next document's address, though the
// old document's script still runs. So each document keeps the address it
// started with, and its calls carry that address unless the frame's address
// still lies within the document's own origin (the document changed its own
// address, as history.pushState does).
#include <string>

namespace document_address {

// Same scheme, host and port. Addresses without a host (about:, data:,
// blob:) are the same origin only when they are equal but for the fragment.
bool same_origin(const std::string& a, const std::string& b);

// The address for a call: `frame_now` when it is of the same origin as
// `started_at`, else `started_at`.
std::string of_caller(const std::string& started_at, const std::string& frame_now);

}  // namespace document_address
