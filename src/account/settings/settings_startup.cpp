/*
 * Reports and changes how the application starts with the computer. Whether it starts at all is
 * asked of the system's autostart, while the minimized choice comes from startup.json. A change
 * goes to autostart first and to the file second, and the answer is then read back from both.
 */
#include <cstdio>

#include "account/settings/settings.hpp"
#include "account/settings/settings_commands.hpp"
#include "core/files.hpp"

namespace settings {

namespace {

core::Json startup_record(bool enabled, bool minimized) {
  core::Json record = core::Json::object();
  record["enabled"] = enabled;
  record["minimized"] = minimized;
  return record;
}

// A query that fails counts as off.
bool login_start_is_on(platform::App& app) {
  auto on = app.autostart().is_enabled();
  return on && *on;
}

}  // namespace

core::Result<core::Json> startup_get(platform::App& app, const dispatch::Args&) {
  return startup_record(login_start_is_on(app), starts_minimized(app));
}

core::Result<core::Json> startup_set(platform::App& app, const dispatch::Args& args) {
  bool enabled = args.boolean("enabled");
  bool minimized = args.boolean("minimized");

  auto switched = enabled ? app.autostart().enable() : app.autostart().disable();
  if (!switched) {
    // The switch failed, but the login start may already be as asked.
    if (login_start_is_on(app) != enabled) return core::fail(switched.error());
    std::fprintf(stderr, "Starting with the computer: %s\n", switched.error().c_str());
  }
  // Reached only when the login start is as asked, so a refused switch leaves the file as it was.
  auto path = startup_file(app);
  if (!path) return core::fail(path.error());
  if (auto made = core::create_dirs(path->parent_path()); !made) return core::fail(made.error());
  // The "enabled" value is stored too, but startup_get takes its answer from autostart, not from
  // here.
  if (auto written = core::write_atomic(*path, core::compact(startup_record(enabled, minimized))); !written) {
    return core::fail(written.error());
  }
  return startup_get(app, args);
}

void add_commands(dispatch::Dispatcher& d) {
  d.add("games_folder_open", games_folder_open);
  d.add("storage_info", storage_info);
  d.add("startup_set", startup_set);
  d.add("startup_get", startup_get);
  d.add("app_settings_open", app_settings_open);
}

}  // namespace settings
