#pragma once
// The message that carries a media element's reads from the web process to
// the application, which answers it with the same scheme handler that serves
// the pages. Both sides include this header; it holds no code.
//
//   web process -> application (to the web context, not to a page)
//     "zephrin:media-read"  (s address, t first byte, t last byte)
//                           replied with (q status, s Content-Range, ay body)
//
// The application asks its handler for the address's scheme with a GET and
// the header "Range: bytes={first}-{last}"; the answer comes back as the
// handler gave it (206 with that span, 200 with the whole file when the
// handler serves no ranges there, 416 past the end, 404 and the like).
//
// WebKitGTK hands an address to GStreamer only when its scheme is listed in
// the environment variable below; the application adds its own schemes to it
// before the first web process starts, and the web process extension serves
// the listed schemes that no installed GStreamer element reads.

namespace media_messages {

inline constexpr const char* kRead = "zephrin:media-read";
inline constexpr const char* kReadArgs = "(stt)";
inline constexpr const char* kAnswerArgs = "(qsay)";

inline constexpr const char* kAllowedSchemesVariable = "WEBKIT_GST_ALLOWED_URI_PROTOCOLS";

}  // namespace media_messages
