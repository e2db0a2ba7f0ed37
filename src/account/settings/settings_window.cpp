/*
 * Opens the settings window, or reuses the one already open, and decides which addresses may load
 * in it. The requested section is first checked against the known names, then reaches a new window
 * through its URL and an open one through an event. The navigation rule is one test used twice:
 * plain, and with the side effect of handing refused addresses on.
 */
#include "protocol/navigation.hpp"
#include "account/settings/settings_commands.hpp"

namespace settings {

std::optional<std::string> known_section(const std::optional<std::string>& section) {
  if (!section) return std::nullopt;
  for (const char* name : {"about", "downloads", "general", "storage"}) {
    if (*section == name) return section;
  }
  return std::nullopt;
}

bool is_page(const core::Url& url) {
  if (!zephrin_desktop::is_local(url)) return false;
  // The closing slash matters: "/app-settings/x" is a page, "/app-settings-x" is not.
  return url.scheme == "about" || url.path.rfind("/app-settings/", 0) == 0;
}

bool settings_allows(const std::string& url) {
  auto parsed = core::Url::parse(url);
  return parsed && is_page(*parsed);
}

bool settings_navigation(platform::App& app, const std::string& url) {
  if (settings_allows(url)) return true;
  // An address that can't be parsed is blocked without being handed on.
  if (auto parsed = core::Url::parse(url)) zephrin_desktop::open_external(app, *parsed);
  return false;
}

core::Status open_window(platform::App& app, const std::optional<std::string>& asked) {
  // An unknown section becomes none, so the window still opens, just without a chosen section.
  auto section = known_section(asked);
  if (app.has_window(kWindowLabel)) {
    (void)app.unminimize(kWindowLabel);
    if (auto focused = app.focus(kWindowLabel); !focused) return focused;
    // Without a known section no event is sent.
    if (section) app.emit_to(kWindowLabel, kSectionEvent, core::Json(*section));
    return {};
  }
  // The page reads its section from the fragment.
  std::string url = "zephrin://localhost/app-settings/";
  // Only the fixed names get this far, so the fragment needs no escaping.
  if (section) url += "#" + *section;
  platform::WindowSpec window_spec;
  window_spec.label = kWindowLabel;
  window_spec.url = url;
  window_spec.title = "Zephrin settings";
  window_spec.width = 960;
  window_spec.height = 680;
  window_spec.min_size = std::pair{760, 520};
  // The callbacks hold `app` by reference, so it must outlive the window.
  window_spec.navigation = [&app](const std::string& target) { return settings_navigation(app, target); };
  window_spec.allows_navigation = settings_allows;
  window_spec.new_window = [&app](const std::string& target) { zephrin_desktop::main_new_window(app, target); };
  return app.create_window(std::move(window_spec));
}

core::Result<core::Json> app_settings_open(platform::App& app, const dispatch::Args& args) {
  auto section = args.opt_text("section");
  if (auto opened = open_window(app, section); !opened) return core::fail(opened.error());
  return core::Json(nullptr);
}

}  // namespace settings
