/*
 * Answers scheme requests in a fixed order: a file under the Hub folder first, then the Hub page
 * for route-like paths outside /g/, otherwise not found. scheme_handler runs this in a spawned
 * task for each request.
 */
#include "shell/protocol/handle.hpp"

#include <memory>

#include "core/runtime.hpp"
#include "shell/protocol/hub.hpp"
#include "shell/protocol/target.hpp"

namespace protocol {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Paths outside /g/: Hub routes, then installed games by route segment.
Response route_segment(platform::App& app, const Request& request, const Target& target) {
  std::string_view path = target.decoded_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  // "/a", "/a/" and "/a/index.html" all give the Hub page, while "/a/b.js" and a bare "/" are not
  // found unless a file matched earlier.
  if (slash == std::string_view::npos) {
    return path.empty() ? not_found() : hub_page(app);
  }
  std::string_view rest = path.substr(slash + 1);
  if (rest.empty() || rest == "index.html") return hub_page(app);
  return not_found();
}

}  // namespace

Response handle(platform::App& app, const Request& request) {
  Target target = target_of(request.uri);
  if (auto file = read_under(hub_dir(app), target.decoded_path)) {
    return reply(200, file->second, std::move(file->first));
  }
  if (!starts_with(target.decoded_path, "/g/")) return route_segment(app, request, target);
  return not_found();
}

platform::SchemeHandler scheme_handler(platform::App& app) {
  return [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
    // The task can run after this handler has returned, so it owns the request; app is held by
    // reference and must outlive the task.
    auto shared = std::make_shared<platform::SchemeRequest>(std::move(request));
    core::spawn([&app, shared, respond = std::move(respond)] { respond(handle(app, *shared)); });
  };
}

}  // namespace protocol
