#pragma once
// The zephrin scheme: every request of the Hub's windows is answered here.
#include "platform/app.hpp"
#include "protocol/reply.hpp"

namespace protocol {

// Answers one request: the first routing rule that answers wins. `respond`
// gets the response once: before handle() returns when it is made from local
// files, later (from a task) when the request goes on to the remote site.
void handle(platform::App& app, const Request& request, platform::SchemeResponder respond);

// Hub files up to this size are read on the thread that asks for them.
inline constexpr std::size_t kHubReadAtOnce = 64 * 1024;

// The scheme handler. A request for a Hub file of at most kHubReadAtOnce
// bytes is answered before the handler returns: a small local read costs less
// than a trip through the task pool. Every other request is routed by a task
// of its own; requests that wait for the remote site hold no thread. A request
// that cannot be started is answered 503 with a plain-text sentence.
platform::SchemeHandler scheme_handler(platform::App& app);

}  // namespace protocol
