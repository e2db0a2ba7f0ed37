/*
 * Decides whether a URL stays in the application or goes to the default browser. The main window
 * loads what is_local() accepts and passes the rest through external_target(), which yields an
 * http or https address or nothing. New windows skip the local test and go straight to that
 * mapping.
 */
#include "protocol/navigation.hpp"

#include "remote/remote.hpp"

namespace zephrin_desktop {

namespace {

bool is_own_origin(const core::Url& url) {
  return url.scheme == "zephrin" || (url.scheme == "http" && url.host == "zephrin.localhost");
}

}  // namespace

bool is_local(const core::Url& url) {
  const std::string& s = url.scheme;
  if (s == "data" || s == "about") return true;
  if (s == "blob") {
    // Made by a page of the origin inside it (blob:http://host/id): local
    // only when that page is.
    auto inner = core::Url::parse(url.path);
    return inner && is_own_origin(*inner);
  }
  return is_own_origin(url);
}

std::optional<std::string> external_target(const std::string& remote_base, const core::Url& url) {
  core::Url target = url;
  if (is_local(url)) {
    // Data, about and blob URLs have no counterpart on the remote site.
    if (url.scheme != "zephrin" && url.scheme != "http") return std::nullopt;
    auto remote = core::Url::parse(remote_base);
    if (!remote) return std::nullopt;
    // Path, query and fragment are all replaced, so a path in the remote base is dropped: /g/x?v=1
    // stays /g/x?v=1 on the remote's host.
    target = *remote;
    target.path = url.path.empty() ? "/" : url.path;
    target.query = url.query;
    target.fragment = url.fragment;
  }
  // Checked last, so it covers the remote base too; a mailto or file URL ends here.
  if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
  return target.to_string();
}

void open_external(platform::App& app, const core::Url& url) {
  auto remote = app.state<remote::Remote>();
  // Only local URLs need the base, so a remote one still opens without a Remote.
  auto target = external_target(remote ? remote->base() : std::string(), url);
  if (target) (void)app.opener().open_url(*target);
}

bool main_allows(const std::string& url) {
  auto parsed = core::Url::parse(url);
  return parsed && is_local(*parsed);
}

bool main_navigation(platform::App& app, const std::string& url) {
  if (main_allows(url)) return true;
  // A URL that does not parse is blocked and opens nothing.
  if (auto parsed = core::Url::parse(url)) open_external(app, *parsed);
  return false;
}

void main_new_window(platform::App& app, const std::string& url) {
  if (auto parsed = core::Url::parse(url)) open_external(app, *parsed);
}

void main_window_event(platform::App& app, platform::WindowEvent event) {
  if (event == platform::WindowEvent::CloseRequested) settings::close(app);
}

}  // namespace zephrin_desktop

namespace settings {

void close(platform::App& app) {
  if (app.has_window("app-settings")) (void)app.close_window("app-settings");
}

}  // namespace settings
