#pragma once
// Names of the messages between the web process extension and the
// application. Both sides include this header; it holds no code.
//
//   page -> application
//     "zephrin:call"     (t frame, t document, t call number, s document
//                        address, ay key, ay arguments as JSON)
//                        replied with (b ok, ay JSON answer or error text)
//                        Call numbers are unique in the application.
//                        Keys and texts travel with their length: a NUL byte
//                        is part of them. Arguments longer than
//                        kInlineArgumentBytes come instead as the whole
//                        content of the one file descriptor attached (a
//                        sealed memfd), and the "ay" is empty.
//     "zephrin:frame"    (t frame, t document) a new document starts in this
//                        frame; document numbers are unique in the application
//     "zephrin:frame-gone" (t frame, t document) the frame, which showed this
//                        document last, is gone
//     "zephrin:refused"  (s address) a navigation of the top-level page to this
//                        address was stopped before its request was sent
//     "zephrin:leaving"  (s address, b whether the query counts) the top-level
//                        page follows a link or submits a form to this
//                        address: the next such navigation there is its own
//   application -> page
//     "zephrin:held"     (t call) the application holds the call's arguments
//                        (it read them, or will not): their bytes are no
//                        longer on their way
//     "zephrin:event"    (t frame, t document, t handler, s event, s payload
//                        as JSON), for that document only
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
inline constexpr const char* kCallArgs = "(tttsayay)";
inline constexpr const char* kReplyArgs = "(bay)";
inline constexpr const char* kFrame = "zephrin:frame";
inline constexpr const char* kFrameArgs = "(tt)";
inline constexpr const char* kFrameGone = "zephrin:frame-gone";
inline constexpr const char* kHeld = "zephrin:held";
inline constexpr const char* kHeldArgs = "(t)";
inline constexpr const char* kEvent = "zephrin:event";
inline constexpr const char* kEventArgs = "(tttss)";
// Longer argument texts travel in a file of their own: the application reads
// them only for a call that the command gate admits, and never on its UI
// thread (the message's own bytes are copied there before anyone decides).
inline constexpr unsigned long kInlineArgumentBytes = 64 * 1024;
inline constexpr const char* kRefuse = "zephrin:refuse";
inline constexpr const char* kRefused = "zephrin:refused";
inline constexpr const char* kAddressArgs = "(s)";
inline constexpr const char* kRefuseReplyArgs = "(b)";
inline constexpr const char* kLeaving = "zephrin:leaving";
inline constexpr const char* kLeavingArgs = "(sb)";
inline constexpr const char* kStoppedScheme = "zephrin-stopped";

// The native primitive that the first page script takes over (and removes
// from the global object): post(key, argsJson, onAnswer, onError) and
// sink(fn), where fn(handler, event, payloadJson) receives events; and the
// limits of a call (maxKeyBytes, maxArgumentBytes) with the texts of their
// refusals (keyTooLong, argumentsTooLong).
inline constexpr const char* kPrimitive = "__zephrinIpc";

}  // namespace bridge_messages
