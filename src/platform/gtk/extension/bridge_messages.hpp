#pragma once
// Names of the messages between the web process extension and the
// application. Both sides include this header; it holds no code.
//
//   page -> application
//     "zephrin:call"     (t frame, s document address, ay key, ay arguments as JSON)
//                        replied with (b ok, ay JSON answer or error text)
//                        Keys and texts travel with their length: a NUL byte
//                        is part of them.
//     "zephrin:frame"    (t frame)   a new document starts in this frame
//     "zephrin:refused"  (s address) a navigation of the top-level page to this
//                        address was stopped before its request was sent
//     "zephrin:leaving"  (s address, b whether the query counts) the top-level
//                        page follows a link or submits a form to this
//                        address: the next such navigation there is its own
//   application -> page
//     "zephrin:event"    (t frame, t handler, s event, s payload as JSON)
//     "zephrin:refuse"   (s address) the window does not let its top-level page
//                        go to this address; replied with (b guarded) once the
//                        page knows: false when it cannot tell the top-level
//                        document's request apart, so the navigation must not
//                        go on
//
// A top-level request that is stopped before it is sent goes to this scheme
// instead, which the application answers with an error at once: the load
// fails and the page stays as it was. (A request cancelled outright would
// leave the page showing an empty document.)
//
// The extension's initialisation data is the list of page scripts ("as").

namespace bridge_messages {

inline constexpr const char* kCall = "zephrin:call";
inline constexpr const char* kCallArgs = "(tsayay)";
inline constexpr const char* kReplyArgs = "(bay)";
inline constexpr const char* kFrame = "zephrin:frame";
inline constexpr const char* kFrameArgs = "(t)";
inline constexpr const char* kEvent = "zephrin:event";
inline constexpr const char* kEventArgs = "(ttss)";
inline constexpr const char* kRefuse = "zephrin:refuse";
inline constexpr const char* kRefused = "zephrin:refused";
inline constexpr const char* kAddressArgs = "(s)";
inline constexpr const char* kRefuseReplyArgs = "(b)";
inline constexpr const char* kLeaving = "zephrin:leaving";
inline constexpr const char* kLeavingArgs = "(sb)";
inline constexpr const char* kStoppedScheme = "zephrin-stopped";

// The native primitive that the first page script takes over (and removes
// from the global object): post(key, argsJson, onAnswer, onError) and
// sink(fn), where fn(handler, event, payloadJson) receives events.
inline constexpr const char* kPrimitive = "__zephrinIpc";

}  // namespace bridge_messages
