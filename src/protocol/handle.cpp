#include "protocol/handle.hpp"

#include <memory>
#include <vector>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "library/games.hpp"
#include "library/played.hpp"
#include "protocol/forward.hpp"
#include "protocol/from_disk.hpp"
#include "protocol/hub.hpp"
#include "protocol/target.hpp"
#include "remote/remote.hpp"

namespace protocol {
namespace {


std::vector<std::string> split_all(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Saved release notes of an installed version, answered locally.
std::optional<Response> release_notes(platform::App& app, const Target& target) {
  constexpr std::string_view kNotes = "/api/hosted-notes/";
  if (!target.decoded_path.starts_with(kNotes)) return std::nullopt;
  auto pieces = split_all(std::string_view(target.decoded_path).substr(kNotes.size()), '/');
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  auto games = app.state<games::Games>();
  if (!games) return std::nullopt;
  auto notes = games->notes(pieces[0], pieces[1], pieces.size() == 3 ? pieces[2] : std::string());
  if (!notes) return std::nullopt;
  return reply(200, "application/json", std::move(*notes));
}

// Paths outside /g/: Hub routes, installed games by route segment, then the
// hosted copy of a game that is not installed.
void by_segment(platform::App& app, const Request& request, const Target& target, platform::SchemeResponder respond) {
  std::string_view path = target.decoded_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return respond(path.empty() ? not_found() : hub_page(app));
  std::string_view rest = path.substr(slash + 1);
  if (rest.empty() || rest == "index.html") return respond(hub_page(app));
  if (auto games = app.state<games::Games>()) {
    if (auto file = games->file(std::string(path.substr(0, slash)), std::string(rest))) {
      return respond(from_disk(file->path, file->media_type, usable_range(request)));
    }
  }
  std::string_view raw = target.raw_path;
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  forward(std::nullopt, app, request, "/api/hosted/" + std::string(raw), std::move(respond));
}

// A file of a played game, and where the site has it.
struct PlayedFile {
  std::string id, version, file;
  std::string remote_path;
};

// A ranged read of a played game's file from the site. A ranged answer is
// not kept: the whole file is fetched for the played store beside it. A site
// that ignores the range sends the whole file to this read already: that
// answer is kept instead of fetching the file once more, and the read gets
// the range it asked for, as from a file on disk.
void ranged_read(platform::App& app, const Request& request, std::shared_ptr<played::Played> store, PlayedFile played,
                 std::string range, platform::SchemeResponder respond) {
  std::string remote_path = played.remote_path;
  auto answered = [&app, store = std::move(store), played = std::move(played), range = std::move(range),
                   respond = std::move(respond)](Response r) mutable {
    if (!sent_whole(r, range)) {
      auto remote = app.state<remote::Remote>();
      if (store && remote) store->fill(app, played.id, played.version, played.file, remote->base() + played.remote_path);
      return respond(std::move(r));
    }
    // Keeping it and reading the span are file work, for a task.
    struct Whole {
      std::shared_ptr<played::Played> store;
      PlayedFile played;
      std::string range;
      Response answer;
      platform::SchemeResponder respond;
      void run() {
        if (auto kept = store ? store->keep_path(played.id, played.version, played.file) : std::nullopt) {
          if (answer.body_file) {
            played::keep(*kept, *answer.body_file);
          } else {
            played::keep(*kept, answer.body_view());
          }
        }
        respond(from_body(std::move(answer), core::content_type(played.file), range));
      }
    };
    auto whole = std::make_shared<Whole>(
        Whole{std::move(store), std::move(played), std::move(range), std::move(r), std::move(respond)});
    if (!core::spawn([whole] { whole->run(); })) whole->run();
  };
  forward(std::nullopt, app, request, remote_path, std::move(answered));
}

// /g/id/version/file: an installed version, the played store, then the site.
void by_version(platform::App& app, const Request& request, const Target& target, platform::SchemeResponder respond) {
  std::string_view rest = std::string_view(target.decoded_path).substr(3);
  std::size_t a = rest.find('/');
  std::size_t b = a == std::string_view::npos ? a : rest.find('/', a + 1);
  if (b == std::string_view::npos) return respond(not_found());
  std::string id(rest.substr(0, a)), version(rest.substr(a + 1, b - a - 1)), file(rest.substr(b + 1));

  auto range = usable_range(request);
  if (auto games = app.state<games::Games>()) {
    if (auto served = games->version_file(id, version, file)) {
      return respond(from_disk(served->path, served->media_type, range));
    }
  }
  // A path whose decoding replaced bytes stands for several request paths
  // (%ff and %fe both give U+FFFD): it has no file of its own in the played
  // store, so it is neither served from it nor kept there.
  auto store = target.replaced ? nullptr : app.state<played::Played>();
  if (store) {
    if (auto kept = store->file(id, version, file)) return respond(from_disk(*kept, core::content_type(file), range));
  }

  std::string_view raw = target.raw_path;
  while (raw.starts_with("/g/")) raw.remove_prefix(3);
  std::string remote_path = "/api/hosted-version/" + std::string(raw);

  if (request.method != "GET") return forward(std::nullopt, app, request, remote_path, std::move(respond));
  if (range) {
    PlayedFile played{std::move(id), std::move(version), std::move(file), std::move(remote_path)};
    return ranged_read(app, request, std::move(store), std::move(played), *range, std::move(respond));
  }
  std::optional<fs::path> kept = store ? store->keep_path(id, version, file) : std::nullopt;
  forward(kept, app, request, remote_path, std::move(respond));
}

// The answer to a request that could not be started.
Response too_busy() { return reply(503, kPlainText, std::string(core::kCannotStart)); }

}  // namespace

void handle(platform::App& app, const Request& request, platform::SchemeResponder respond) {
  Target target = target_of(request.uri);
  if (auto notes = release_notes(app, target)) return respond(std::move(*notes));
  if (target.decoded_path.starts_with("/api/")) {
    return forward(std::nullopt, app, request, target.raw_path, std::move(respond));
  }
  if (auto file = hub_file(hub_dir(app), target.decoded_path)) return respond(std::move(*file));
  if (!target.decoded_path.starts_with("/g/")) return by_segment(app, request, target, std::move(respond));
  by_version(app, request, target, std::move(respond));
}

platform::SchemeHandler scheme_handler(platform::App& app) {
  return [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
    // The answer handle() gives, found sooner: outside /api/ the Hub's
    // files come first.
    Target target = target_of(request.uri);
    if (!target.decoded_path.starts_with("/api/")) {
      if (auto file = read_small_under(hub_dir(app), target.decoded_path, kHubReadAtOnce)) {
        return respond(reply(200, file->second, std::move(file->first)));
      }
    }
    struct Pending {
      platform::SchemeRequest request;
      platform::SchemeResponder respond;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(request), std::move(respond)});
    if (!core::spawn([&app, pending] { handle(app, pending->request, std::move(pending->respond)); })) {
      pending->respond(too_busy());
    }
  };
}

}  // namespace protocol
