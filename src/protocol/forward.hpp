#pragma once
// Passing a page's request on to the remote site, and the copies of its
// answers kept for offline use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "protocol/reply.hpp"

namespace protocol {

namespace fs = std::filesystem;

// The answer when the site cannot be reached and nothing is kept: 503.
inline constexpr std::string_view kOfflineBody = R"({"error":"offline","message":"Zephrin can't reach the site."})";
Response offline();

// The answer when the site's answer is larger than forwarding takes
// (remote::Remote::body_limit, 4 GiB): 502, nothing stored.
inline constexpr std::string_view kTooLargeText = "The site's answer is too large.";
Response too_large();

// Sends `request` to the remote base followed by `path` (and the request's
// query) through the shared client and turns the answer into a response:
// the status unchanged, a fixed list of headers, the whole body (in memory,
// or in a file past core::http::kCollectedInMemory bytes). A whole 200
// answer to GET is stored at `kept` (or, when none is given, at the kept copy
// of `path`); when the site cannot be reached, that copy is served instead,
// or the offline answer. A body that breaks off (cut short, reset, shorter
// than its Content-Length) fails the request (Response::failure); one past
// the body limit is answered too_large(). Nothing is stored in either case.
// Nothing waits for the site: `respond` gets the response once, from a
// task, when the answer has come.
void forward(const std::optional<fs::path>& kept, platform::App& app, const Request& request,
             const std::string& path, platform::SchemeResponder respond);

// The kept copy of a remote path under "/api/hosted-files/" or
// "/api/hosted-notes/": cache/kept/ followed by the path with every
// character but ASCII letters, digits, '-' and '.' replaced by '_'.
std::optional<fs::path> kept_path(platform::App& app, std::string_view path);

// The file name of a kept copy (see kept_path).
std::string kept_name(std::string_view path);

// Headers of a page's request that go on to the site, and of the site's
// answer that come back to the page, in this order.
inline constexpr std::string_view kForwardedRequestHeaders[] = {"Accept",        "Accept-Language", "Content-Type",
                                                                "If-None-Match", "Authorization",   "Range"};
inline constexpr std::string_view kForwardedAnswerHeaders[] = {
    "Content-Type", "Cache-Control", "ETag", "Location", "Content-Disposition", "Content-Range", "Accept-Ranges"};

}  // namespace protocol
