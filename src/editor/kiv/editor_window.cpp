/*
 * Opens a game folder as an editor window and handles what that window does afterwards. The flow
 * in open runs from an existing window or a started server, through a trust question when the
 * start is refused, to the recent list, the folder's canonical root and finally the window. The
 * window's label is the key that ties things together: the shared state keeps the root and the
 * server process under it, each behind its own mutex, and window_destroyed removes both.
 * Navigation, new windows and downloads arrive through callbacks installed on the window.
 */
#include "editor/kiv/editor_window.hpp"

#include <variant>

#include "core/url.hpp"
#include "editor/kiv/recent.hpp"
#include "editor/kiv/server.hpp"
#include "editor/kiv/state.hpp"
#include "editor/kiv/window_label.hpp"

namespace kiv {
namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Asks the user to trust the folder and runs the runtime's trust command.
// True when trusted; false when the user declined.
core::Result<bool> trust(platform::App& app, const std::string& dir) {
  bool accepted = app.dialogs().confirm(
      "Trust this game folder?",
      "Opening this game runs its kiv.addon.ts and game code on this computer, the same as running its dev "
      "server.\n\n" +
          dir,
      "Trust and open", "Cancel");
  if (!accepted) return false;
  auto command = kiv_command(app, {"trust", dir});
  if (!command) return core::fail(command.error());
  command->out = Stdio::Inherit;
  command->err = Stdio::Inherit;
  auto process = Process::start(*command);
  if (!process) return core::fail(process.error());
  // The wait lets open try the server again right after this returns, when the trust command has
  // finished its work.
  auto status = (*process)->wait();
  if (!status) return core::fail(status.error());
  if (!status->success()) return core::fail("Could not trust the folder.");
  return true;
}

// "/games/pong/" has an empty filename, so the parent path "/games/pong" supplies "pong". For "/"
// both are empty, and the caller then shows the whole path instead.
std::string last_component(const std::string& dir) {
  fs::path p(dir);
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();  // a trailing "/"
  if (name == "." || name == "..") return "";
  return core::utf8_lossy(name);
}

}  // namespace

core::Status open(platform::App& app, const std::string& dir) {
  auto state_result = state_of(app);
  if (!state_result) return core::fail(state_result.error());
  auto state = *state_result;
  std::string label = window_label(dir);

  // A label has at most one window here: opening the same folder again only brings it forward and
  // starts no second server.
  if (app.has_window(label)) {
    (void)app.unminimize(label);
    return app.focus(label);
  }

  auto start = start_server(app, dir);
  // The refusal is recognised by its wording alone, so this text must stay in step with the error
  // that start_server gives.
  if (!start && start.error().find("is not trusted yet") != std::string::npos) {
    auto trusted = trust(app, dir);
    if (!trusted) return core::fail(trusted.error());
    // Declining is a success without a window, so the caller has no error to show.
    if (!*trusted) return {};
    // There is one retry only; if the server is refused again, its error is returned below.
    start = start_server(app, dir);
  }
  if (!start) return core::fail(start.error());

  std::string url, name;
  if (auto* s = std::get_if<Started>(&*start)) {
    url = s->url;
    name = s->name;
    std::unique_ptr<Process> replaced;
    bool owned = false;
    {
      // The check of exiting and the insertion share one lock, the same one under which stop_all
      // takes the whole map. A server therefore can't slip into the map between the check and the
      // assignment.
      std::lock_guard lock(state->servers_mutex);
      if (!state->exiting) {
        replaced = std::exchange(state->servers[label], std::move(s->process));
        owned = true;
      }
    }
    // An owned server leaves the tracking of starts only once the map holds it, so at no moment is
    // it in neither place.
    s->tracking.leave();
    // The application is ending: its exit no longer looks at the windows'
    // servers, so this one is stopped here.
    if (!owned) {
      stop(std::move(s->process), true);
      return core::fail("cancelled");
    }
    // A replaced server is not stopped; dropping it closes its pipes.
  } else {
    // No process comes with a server that was already running, so nothing is stored in servers and
    // closing this window stops nothing.
    url = std::get<AlreadyRunning>(*start).url;
    std::optional<std::string> listed;
    for (auto& r : read_recent(app)) {
      if (r.dir == dir) {
        listed = r.name;
        break;
      }
    }
    // A name from the recent list wins, then the folder's own name, then the full path, so the
    // window title has some text even for "/".
    name = listed ? *listed : last_component(dir);
    if (name.empty()) name = dir;
  }

  write_recent(app, with_opened(read_recent(app), Recent{dir, name, now_ms()}));

  std::error_code ec;
  // bridge::reveal_output resolves links in the requested file and compares the result with this
  // root component by component. A root still holding a link would make files inside the game look
  // as if they lay outside it.
  fs::path root = fs::canonical(fs::path(dir), ec);
  if (ec) root = fs::path(dir);
  {
    // The root is stored before the window exists, so the page's first command can already find
    // it.
    std::lock_guard lock(state->roots_mutex);
    state->roots[label] = root;
  }

  auto parsed = core::Url::parse(url);
  if (!parsed) return core::fail("Bad editor URL " + url + ": relative URL without a base");
  auto downloads = app.downloads_dir();
  if (!downloads) return core::fail(downloads.error());

  platform::WindowSpec window_spec;
  window_spec.label = label;
  window_spec.url = url;
  window_spec.title = name + " · KIV";
  window_spec.width = 1440;
  window_spec.height = 900;
  window_spec.min_size = std::make_pair(900, 600);
  // The callbacks hold app by reference, so it must outlive the window. The label and the
  // downloads folder are copied, because they are locals of this function.
  window_spec.navigation = [&app](const std::string& u) { return editor_navigation(app, u); };
  window_spec.allows_navigation = editor_allows;
  window_spec.background_throttling = false;
  window_spec.new_window = [&app](const std::string& u) { editor_new_window(app, u); };
  window_spec.on_event = [&app, label](platform::WindowEvent e) {
    if (e == platform::WindowEvent::Destroyed) window_destroyed(app, label);
  };
  window_spec.on_download = [&app, dir = *downloads](const platform::DownloadRequest& r) {
    return editor_download(app, dir, r);
  };
  window_spec.on_download_finished = [&app](const fs::path& p, bool ok) { editor_download_finished(app, p, ok); };
  return app.create_window(std::move(window_spec));
}

// The host is compared whole, so one that merely begins with "localhost" does not match. The
// scheme plays no part, and text that does not parse is not local.
bool is_local(const std::string& url) {
  auto u = core::Url::parse(url);
  return u && (u->host == "localhost" || u->host == "127.0.0.1");
}

void open_external(platform::App& app, const std::string& url) {
  auto u = core::Url::parse(url);
  // Limiting the schemes keeps a page from launching other programs through file: or custom URLs.
  if (!u || (u->scheme != "http" && u->scheme != "https")) return;
  (void)app.opener().open_url(url);
}

// Pages such as about:blank have no local host, hence the separate test of the scheme.
bool editor_allows(const std::string& url) {
  auto u = core::Url::parse(url);
  return is_local(url) || (u && u->scheme == "about");
}

bool editor_navigation(platform::App& app, const std::string& url) {
  if (editor_allows(url)) return true;
  open_external(app, url);
  return false;
}

void editor_new_window(platform::App& app, const std::string& url) { open_external(app, url); }

std::optional<fs::path> editor_download(platform::App& app, const fs::path& downloads,
                                        const platform::DownloadRequest& request) {
  // Taking only the filename drops any folders in the suggestion: "../../a.png" becomes "a.png"
  // and lands in the downloads folder.
  std::string name = core::utf8_lossy(fs::path(request.suggested_name).filename().string());
  if (request.suggested_name.empty() || fs::path(request.suggested_name).filename().empty()) {
    name.clear();
    if (auto u = core::Url::parse(request.url)) {
      auto slash = u->path.rfind('/');
      name = slash == std::string::npos ? u->path : u->path.substr(slash + 1);
    }
  }
  if (name.empty()) name = "download";
  fs::path destination = unique_path(downloads, name);
  // Without the state the download still goes ahead; it is just not recorded, so it won't be
  // revealed at the end.
  if (auto state = state_of(app)) {
    std::lock_guard lock((*state)->downloads_mutex);
    (*state)->downloads[request.url] = destination;
  }
  return destination;
}

void editor_download_finished(platform::App& app, const fs::path& destination, bool success) {
  auto state = state_of(app);
  if (!state) return;
  std::optional<fs::path> stored;
  {
    // The shell reports the destination it was given; the entry is found by
    // it and then removed.
    std::lock_guard lock((*state)->downloads_mutex);
    auto& map = (*state)->downloads;
    // The map is keyed by URL while only the destination is known here, hence the search by value.
    // The entry goes whether or not the download succeeded.
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second == destination) {
        stored = it->second;
        map.erase(it);
        break;
      }
    }
  }
  if (success && stored) (void)app.opener().reveal(*stored);
}

// "map.tar.gz" splits at its last dot and becomes "map.tar (1).gz". A dot at position 0 starts no
// extension, so ".env" becomes ".env (1)".
fs::path unique_path(const fs::path& dir, const std::string& name) {
  fs::path first = dir / name;
  if (!path_exists(first)) return first;
  std::string stem = name, ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned long n = 1;; ++n) {
    fs::path candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!path_exists(candidate)) return candidate;
  }
}

void window_destroyed(platform::App& app, const std::string& label) {
  auto state_result = state_of(app);
  if (!state_result) return;
  auto state = *state_result;
  {
    std::lock_guard lock(state->roots_mutex);
    state->roots.erase(label);
  }
  std::unique_ptr<Process> server;
  {
    std::lock_guard lock(state->servers_mutex);
    auto it = state->servers.find(label);
    if (it != state->servers.end()) {
      // The process is moved out under the lock but stopped after it is released, so other windows
      // opening or closing need not wait for the stop.
      server = std::move(it->second);
      state->servers.erase(it);
    }
  }
  if (server) stop(std::move(server), false);
}

}  // namespace kiv
