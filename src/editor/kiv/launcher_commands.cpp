/*
 * Carries out the launcher page's commands, each giving JSON or an error text. Opening a recent,
 * picked or new folder ends in the same call to open, which handles servers, trust and windows.
 * The new-game path first runs the starter script with Bun and then the trust command, in that
 * order, because open expects a finished and trusted folder. The recent list is read afresh for
 * each command rather than kept here.
 */
#include "editor/kiv/launcher_commands.hpp"

#include <thread>

#include "core/files.hpp"
#include "core/trim.hpp"
#include "core/url.hpp"
#include "editor/kiv/editor_window.hpp"
#include "editor/kiv/recent.hpp"
#include "editor/kiv/state.hpp"

namespace kiv {
namespace {

// A command without a result of its own answers null on success.
core::Result<core::Json> null_or(core::Status status) {
  if (!status) return core::fail(status.error());
  return core::Json(nullptr);
}

// An unreadable file, malformed JSON, a top level that is no object or a version that is not a
// string all count as no version, so "version": 2 gives none.
std::optional<std::string> version_in(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text) return std::nullopt;
  auto value = core::parse_strict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto v = value->find("version");
  if (v == value->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

core::Result<core::Json> forget(platform::App& app, const std::string& dir) {
  auto list = read_recent(app);
  // The text must match exactly: forgetting "/games/pong" leaves an entry for "/games/pong/" in
  // the list.
  std::erase_if(list, [&](const Recent& r) { return r.dir == dir; });
  write_recent(app, list);
  return core::Json(nullptr);
}

core::Result<core::Json> recent(platform::App& app) {
  core::Json out = core::Json::array();
  for (auto& r : read_recent(app)) {
    core::Json j = recent_json(r);
    auto version = game_version(r.dir);
    // The key is present even without a version, with null as its value.
    j["version"] = version ? core::Json(*version) : core::Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

core::Result<core::Json> open_recent(platform::App& app, const std::string& dir) {
  std::error_code ec;
  // A NUL would end the name early, at another folder: the text names none.
  if (dir.find('\0') != std::string::npos || !fs::is_directory(fs::path(dir), ec)) {
    return core::fail(dir + " no longer exists.");
  }
  return null_or(open(app, dir));
}

core::Result<core::Json> open_game(platform::App& app) {
  auto picked = app.dialogs().pick_folder("Open a game folder", false);
  // Cancelling the dialog is not an error; the page gets the same null as after a success.
  if (!picked) return core::Json(nullptr);
  return null_or(open(app, core::utf8_lossy(picked->string())));
}

core::Result<core::Json> new_game(platform::App& app) {
  auto picked = app.dialogs().pick_folder("Name the new game's folder", true);
  if (!picked) return core::Json(nullptr);
  auto p = paths(app);
  if (!p) return core::fail(p.error());
  fs::path starter = p->runtime_dir / "sdk" / "create" / "index.mjs";
  std::error_code ec;
  // The starter is looked for before anything is launched, so a runtime without it gives this
  // message and not a script failure from Bun.
  if (!fs::exists(starter, ec)) return core::fail("This KIV build can't make new games. Update KIV.");
  auto state = state_of(app);
  if (!state) return core::fail(state.error());

  Command create;
  create.program = p->bun;
  create.args = {starter.string(), picked->string()};
  create.env["PATH"] = (*state)->shell_path;
  create.env["NO_COLOR"] = "1";
  create.in = Stdio::Null;
  create.out = Stdio::Pipe;
  create.err = Stdio::Pipe;
  auto process = Process::start(create);
  if (!process) return core::fail("Could not start the game starter: " + process.error());
  // Both streams are drained at once, so neither can fill up and stall it.
  std::string err;
  std::thread drain_out([fd = (*process)->take_stdout()] { (void)read_all(fd); });
  err = read_all((*process)->take_stderr());
  // The reads end when the starter closes its streams. Joining here also keeps the thread from
  // being destroyed while still running, which would terminate the application.
  drain_out.join();
  auto status = (*process)->wait();
  if (!status) return core::fail(status.error());
  if (!status->success()) {
    std::string text(core::trim_space(core::utf8_lossy(err)));
    return core::fail(text.empty() ? "The game starter failed." : text);
  }

  std::string dir = core::utf8_lossy(picked->string());
  // The user has just asked for this folder to be made, so it is trusted without the question that
  // open would otherwise put.
  auto trust = kiv_command(app, {"trust", dir});
  if (!trust) return core::fail(trust.error());
  auto trusting = Process::start(*trust);
  if (!trusting) return core::fail(trusting.error());
  auto trusted = (*trusting)->wait();
  if (!trusted) return core::fail(trusted.error());
  if (!trusted->success()) return core::fail("Could not trust the new game's folder.");
  return null_or(open(app, dir));
}

std::optional<std::string> game_version(const std::string& dir) {
  // A manifest that exists but has no usable version also falls through to package.json.
  if (auto v = version_in(fs::path(dir) / "zephub.manifest.json")) return v;
  return version_in(fs::path(dir) / "package.json");
}

}  // namespace kiv
