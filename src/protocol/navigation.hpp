#pragma once
// Which pages stay inside the application, and which go to the browser.
#include <string>

#include "core/url.hpp"
#include "platform/app.hpp"

namespace zephrin_desktop {

// The application's own pages and in-page resources: data and about URLs,
// every zephrin URL, http URLs on exactly zephrin.localhost, and blob and
// filesystem URLs whose inner origin is one of those two.
bool is_local(const core::Url& url);

// Where open_external sends a URL: a local zephrin or http page maps onto the
// remote origin (its path, query and fragment on the remote's scheme, host and
// port); other local URLs map nowhere; a remote URL is itself. Only http and
// https targets are ever opened.
std::optional<std::string> external_target(const std::string& remote_base, const core::Url& url);

// Shows the URL's external target in the default browser; reports nothing.
void open_external(platform::App& app, const core::Url& url);

// The main window's navigation policy: local pages load, anything else goes
// to the browser and is blocked.
bool main_navigation(platform::App& app, const std::string& url);
// The same decision without its effect: whether the main window loads the URL.
bool main_allows(const std::string& url);

// The new-window policy of the main and settings windows: the URL goes to
// the browser; no window is ever created.
void main_new_window(platform::App& app, const std::string& url);

// The main window's event handler: a close request also closes the settings window.
void main_window_event(platform::App& app, platform::WindowEvent event);

}  // namespace zephrin_desktop

namespace settings {
// Asks the settings window, when it exists, to close.
void close(platform::App& app);
}  // namespace settings
