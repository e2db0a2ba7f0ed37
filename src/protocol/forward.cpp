/*
 * Sends a page's request on to the remote site and falls back on a kept copy when no answer comes.
 * forward builds the outgoing request and gives the client a callback; answer_of then maps the
 * result to the page's response. The copy's path is settled before sending, since it serves both
 * to store a good answer and to stand in for an absent one.
 */
#include "protocol/forward.hpp"

#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "library/played.hpp"
#include "protocol/from_disk.hpp"
#include "protocol/target.hpp"
#include "remote/remote.hpp"

namespace protocol {

namespace {

Response unreachable(const std::optional<fs::path>& kept, const std::string& path) {
  if (kept) {
    Response r = reply(200, core::content_type(path), {});
    // A copy that can't be opened or read counts as none, so the page gets the offline answer.
    if (read_whole_into(*kept, r)) return r;
  }
  return offline();
}

}  // namespace

Response offline() { return reply(503, "application/json", std::string(kOfflineBody)); }

Response too_large() { return reply(502, kPlainText, std::string(kTooLargeText)); }

// Slashes become '_' too, so the result is a single file name without directories:
// "/api/hosted-files/é.png" gives "_api_hosted-files__.png", the two bytes of "é" making one '_'.
std::string kept_name(std::string_view path) {
  std::string name;
  name.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (keep) {
      name.push_back(static_cast<char>(c));
      continue;
    }
    name.push_back('_');
    // A character beyond ASCII counts once: skip its continuation bytes.
    if (c >= 0xC0) {
      while (i + 1 < path.size() && (static_cast<unsigned char>(path[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return name;
}

std::optional<fs::path> kept_path(platform::App& app, std::string_view path) {
  if (path.size() < 18) return std::nullopt;
  if (!path.starts_with("/api/hosted-files/") && !path.starts_with("/api/hosted-notes/")) return std::nullopt;
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  auto cache = app.cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "kept" / kept_name(path);
}

namespace {

// The page's response to the site's answer (or to its absence).
Response answer_of(core::Result<core::http::Response> answer, const std::optional<fs::path>& keep_at,
                   const std::string& path) {
  if (!answer) return unreachable(keep_at, path);
  Response r;
  // A status outside three digits, such as 99 or 1000, becomes 502.
  r.status = answer->status >= 100 && answer->status <= 999 ? static_cast<std::uint16_t>(answer->status) : 502;
  for (std::string_view name : kForwardedAnswerHeaders) {
    auto value = answer->header(name);
    if (value && visible_ascii(*value)) r.headers.emplace_back(std::string(name), std::move(*value));
  }
  // Too large also arrives as a body_error, so it is told apart before the general case of a
  // broken-off body.
  if (answer->body_error == core::http::kTooLarge) return too_large();
  // A body that broke off is no answer: the page's request fails, as a
  // browser's does for a broken transfer, and nothing is stored.
  if (!answer->complete()) {
    r.failure = "the site's answer broke off: " + *answer->body_error;
    return r;
  }
  // Must come before the moves below, which take the body out of the answer.
  if (keep_at && played::storable(*answer)) played::keep_body(*keep_at, *answer);
  r.body = std::move(answer->body);
  r.body_file = std::move(answer->body_file);
  return r;
}

}  // namespace

void forward(const std::optional<fs::path>& kept, platform::App& app, const Request& request,
             const std::string& path, platform::SchemeResponder respond) {
  std::optional<fs::path> keep_at;
  // Other methods leave this empty, so their answers are neither stored nor replaced by a kept
  // copy.
  if (request.method == "GET") keep_at = kept ? kept : kept_path(app, path);

  auto remote = app.state<remote::Remote>();
  // Without a remote, the response is given before forward returns, on the caller's thread.
  if (!remote) return respond(unreachable(keep_at, path));

  core::http::Request out;
  out.method = request.method;
  out.url = remote->base() + path;
  if (auto query = target_of(request.uri).query) out.url += "?" + *query;
  for (std::string_view name : kForwardedRequestHeaders) {
    auto value = platform::header(request.headers, name);
    if (value && visible_ascii(*value)) out.headers.emplace_back(std::string(name), std::move(*value));
  }
  out.body = request.body;

  auto answered = [keep_at = std::move(keep_at), path, respond = std::move(respond)](
                      core::Result<core::http::Response> answer) mutable {
    if (!keep_at) return respond(answer_of(std::move(answer), keep_at, path));
    // A kept copy is written or read: file work, for a task.
    struct Pending {
      core::Result<core::http::Response> answer;
      std::optional<fs::path> keep_at;
      std::string path;
      platform::SchemeResponder respond;
      void run() { respond(answer_of(std::move(answer), keep_at, path)); }
    };
    // Shared between the task and this callback, so the responder is still at hand when
    // spawn_blocking returns false; the work then runs right here and the page is answered all the
    // same.
    auto pending = std::make_shared<Pending>(
        Pending{std::move(answer), std::move(keep_at), std::move(path), std::move(respond)});
    if (!core::spawn_blocking([pending] { pending->run(); })) pending->run();
  };
  remote->client().start(remote->collected(std::move(out)), std::move(answered));
}

}  // namespace protocol
