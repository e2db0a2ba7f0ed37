#pragma once
// Names of the messages between the web process extension and the
// application. Both sides include this header; it holds no code.
//
//   page -> application
//     "zephrin:call"   (t frame, s frame address, s key, s arguments as JSON)
//                      replied with (b ok, s JSON answer or error text)
//     "zephrin:frame"  (t frame)   a new document starts in this frame
//   application -> page
//     "zephrin:event"  (t frame, t handler, s event, s payload as JSON)
//
// The extension's initialisation data is the list of page scripts ("as").

namespace bridge_messages {

inline constexpr const char* kCall = "zephrin:call";
inline constexpr const char* kCallArgs = "(tsss)";
inline constexpr const char* kReplyArgs = "(bs)";
inline constexpr const char* kFrame = "zephrin:frame";
inline constexpr const char* kFrameArgs = "(t)";
inline constexpr const char* kEvent = "zephrin:event";
inline constexpr const char* kEventArgs = "(ttss)";

// The native primitive that the first page script takes over (and removes
// from the global object): post(key, argsJson, onAnswer, onError) and
// sink(fn), where fn(handler, event, payloadJson) receives events.
inline constexpr const char* kPrimitive = "__zephrinIpc";

}  // namespace bridge_messages
