#pragma once
// The zephrin scheme: every request of the Hub's windows is answered here.
#include "platform/app.hpp"
#include "shell/protocol/reply.hpp"

namespace protocol {

// Answers one request: the first routing rule that answers wins.
Response handle(platform::App& app, const Request& request);

// The asynchronous scheme handler: each request is answered by its own task.
platform::SchemeHandler scheme_handler(platform::App& app);

}  // namespace protocol
