/*
 * Decides where the application loads from and brings up its state and main window once the event
 * loop starts. The environment readers fall back to a default when a value is unset or not valid
 * UTF-8. In setup, stored data is loaded and shared before the window exists, so a page's first
 * command finds it, and the first failure ends setup with its error.
 */
#include "app/startup.hpp"

#include <glib.h>

#include "account/settings/settings.hpp"
#include "core/url.hpp"
#include "library/downloads/queue.hpp"
#include "library/games.hpp"
#include "library/played.hpp"
#include "protocol/navigation.hpp"
#include "remote/remote.hpp"

namespace zephrin_desktop {

namespace {

// Needs valid UTF-8, since it steps by each lead byte and could otherwise jump past the
// terminator. Empty text counts as blank.
bool blank(const char* utf8) {
  for (const char* p = utf8; *p; p = g_utf8_next_char(p)) {
    if (!g_unichar_isspace(g_utf8_get_char(p))) return false;
  }
  return true;
}

}  // namespace

std::string remote_origin(const char* env_value, const std::string& built_in) {
  if (!env_value || !g_utf8_validate(env_value, -1, nullptr) || blank(env_value)) return built_in;
  return env_value;
}

std::string without_trailing_slashes(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

core::Result<std::string> start_url(const char* env_value) {
  std::string path;
  if (env_value && g_utf8_validate(env_value, -1, nullptr)) path = env_value;
  auto first = path.find_first_not_of('/');
  path = first == std::string::npos ? std::string() : path.substr(first);
  auto base = core::Url::parse("zephrin://localhost/");
  auto url = base->resolve(path);
  if (!url) return core::fail("Couldn't open the start page " + path + ": not a URL path.");
  return url->to_string();
}

bool started_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--at-login") return true;
  }
  return false;
}

core::Status setup(platform::App& app) {
  auto games = games::Games::load(app);
  if (!games) return core::fail(games.error());
  // The download queue needs the games' root, so the games are loaded first.
  app.manage(downloads::Downloads::create((*games)->root()));
  app.manage(*games);

  auto played = played::Played::load(app);
  if (!played) return core::fail(played.error());
  app.manage(*played);
  // Downloads go on only once the games, the queue and the played records are all shared.
  downloads::resume(app);

  auto url = start_url(std::getenv("ZEPHRIN_START_PATH"));
  if (!url) return core::fail(url.error());

  platform::WindowSpec window_spec;
  window_spec.label = "main";
  window_spec.url = *url;
  window_spec.title = "Zephrin";
  window_spec.width = 1280;
  window_spec.height = 800;
  window_spec.min_size = std::pair{960, 600};
  window_spec.navigation = [&app](const std::string& u) { return main_navigation(app, u); };
  window_spec.allows_navigation = main_allows;
  window_spec.new_window = [&app](const std::string& u) { main_new_window(app, u); };
  window_spec.on_event = [&app](platform::WindowEvent e) { main_window_event(app, e); };
  if (auto made = app.create_window(std::move(window_spec)); !made) return made;

  // Minimizing goes by label, so the window must exist by now. The setting is looked up only for a
  // start at login.
  if (started_at_login(app.args()) && settings::starts_minimized(app)) {
    if (auto m = app.minimize("main"); !m) return m;
  }
  app.allow_pointer_lock("main");
  return {};
}

core::Result<core::Json> app_info(platform::App& app, const dispatch::Args&) {
  core::Json info = core::Json::object();
  info["version"] = app.config().version;
  info["platform"] = "linux";
  auto remote = app.state<remote::Remote>();
  // An empty string tells the page that no remote is registered.
  info["remote"] = remote ? remote->base() : std::string();
  return info;
}

core::Result<core::Json> window_fullscreen(platform::App& app, const dispatch::Args& args) {
  // Read before the window check, so a missing or mistyped "on" is reported even when there is no
  // main window.
  bool on = args.boolean("on");
  if (!app.has_window("main")) return core::fail("No main window.");
  if (auto s = app.set_fullscreen("main", on); !s) return core::fail(s.error());
  return core::Json(nullptr);
}

}  // namespace zephrin_desktop
