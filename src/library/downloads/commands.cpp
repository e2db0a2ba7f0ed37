/*
 * Turns page commands into calls on the download queue and the games registry, both looked up in
 * the app's state on each call. An argument of the wrong type is thrown as ArgError, while a
 * refusal comes back as a failed result. Installing answers through its callback, possibly much
 * later; the other commands answer on return.
 */
#include "library/downloads/commands.hpp"

#include <system_error>

#include "commands/dispatcher.hpp"
#include "library/downloads/queue.hpp"
#include "library/games.hpp"
#include "library/names.hpp"
#include "platform/app.hpp"

namespace downloads {

void game_install(platform::App& app, const dispatch::Args& args, std::function<void(core::Result<core::Json>)> answer) {
  InstallRequest request;
  request.id = args.text("id");
  request.version = args.text("version");
  if (auto download = args.opt_value("download")) {
    auto source = read_source(*download);
    if (!source) throw dispatch::ArgError("download", source.error());
    request.source = std::move(*source);
  }
  request.automatic = args.opt_boolean("auto").value_or(false);
  if (auto notes = args.opt_value("notes")) {
    // A note of the wrong type rejects the whole command here, whereas install() merely drops
    // notes whose label or path it does not accept.
    if (!notes->is_object()) throw dispatch::ArgError("notes", "invalid type: expected a map");
    for (auto it = notes->begin(); it != notes->end(); ++it) {
      if (!it.value().is_string()) throw dispatch::ArgError("notes", "invalid type: expected a string");
      request.notes[it.key()] = it.value().get<std::string>();
    }
  }
  install(app, std::move(request), std::move(answer));
}

// Answers null even when the game has no job. Callers waiting for the job hear "cancelled" through
// their own replies.
core::Result<core::Json> game_cancel(platform::App& app, const dispatch::Args& args) {
  cancel(app, args.text("id"));
  return core::Json(nullptr);
}

core::Result<core::Json> games_downloads(platform::App& app, const dispatch::Args&) {
  core::Json list = core::Json::array();
  if (auto q = app.state<Downloads>()) {
    for (const Status& s : q->statuses()) list.push_back(to_json(s));
  }
  return list;
}

core::Result<core::Json> game_remove(platform::App& app, const dispatch::Args& args) {
  std::string id = args.text("id");
  // The id becomes a folder name under the games root for remove_all below, so it has to be
  // checked first.
  if (!games::valid_id(id)) return core::fail("That isn't a game the Hub lists.");
  auto q = app.state<Downloads>();
  if (q && q->busy(id)) return core::fail("This game is still downloading. Cancel it first.");
  auto games = app.state<games::Games>();
  if (!games) return core::fail("The game registry isn't ready.");
  if (games->is_running(id)) return core::fail("Leave the game first.");
  games->forget(id);
  std::error_code ec;
  fs::remove_all(games->root() / id, ec);
  // Sent before the error is looked at, because the registry has forgotten the game even if some
  // files remain.
  app.emit("games-changed", core::Json(id));
  if (ec && ec != std::errc::no_such_file_or_directory) return core::fail(ec.message());
  return core::Json(nullptr);
}

core::Result<core::Json> game_running(platform::App& app, const dispatch::Args& args) {
  std::optional<std::string> id = args.opt_text("id");
  // An invalid id counts as no game running.
  if (id && !games::valid_id(*id)) id.reset();
  if (auto games = app.state<games::Games>()) games->set_running(id);
  // Must follow set_running: pump reads the running game from the registry, and automatic jobs
  // held back by it may start now.
  pump(app);
  return core::Json(nullptr);
}

void add_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.add_later("game_install", game_install);
  dispatcher.add("game_cancel", game_cancel);
  dispatcher.add_short("games_downloads", games_downloads);
  dispatcher.add("game_remove", game_remove);
  dispatcher.add("game_running", game_running);
}

}  // namespace downloads
