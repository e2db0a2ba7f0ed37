/*
 * Serves the launcher page from the installed component's folder and keeps its window to a single
 * instance. A request's URI is cut down to its path, which is looked up as a file and answered at
 * once. The window is found again by its label, and a new one starts at the launcher URL with the
 * navigation rule attached.
 */
#include "editor/launcher.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/url.hpp"
#include "editor/components.hpp"

namespace components {
namespace {

constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc: "
    "http://ipc.localhost";

platform::SchemeResponse answer(std::uint16_t status, std::string type, std::string body) {
  platform::SchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", std::move(type)},
                      {"Content-Security-Policy", kPolicy},
                      {"Cache-Control", "no-cache"}};
  response.body = std::move(body);
  return response;
}

// The path of a URI as written: no query, no fragment, no decoding.
std::string_view path_of(std::string_view uri) {
  std::size_t scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    std::size_t slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return rest;
}

}  // namespace

platform::SchemeResponse launcher_file(platform::App& app, std::string_view path) {
  // Leading slashes must go: joined to the component folder, an absolute path would replace it. A
  // path of slashes alone becomes index.html.
  std::size_t start = path.find_first_not_of('/');
  std::string rest = start == std::string_view::npos ? std::string() : std::string(path.substr(start));
  if (rest.empty()) rest = "index.html";
  if (core::plain_relative(rest)) {
    fs::path file = component_dir(app, kKiv) / "launcher" / rest;
    std::error_code ec;
    // With `ec` a file system error reads as "not a file" instead of throwing. That, a refused
    // path and a failed read all end in the same 404.
    if (fs::is_regular_file(file, ec)) {
      if (std::optional<std::string> bytes = core::read_file(file)) {
        return answer(200, std::string(core::content_type(rest)), std::move(*bytes));
      }
    }
  }
  return answer(404, "text/plain; charset=utf-8", "Not found");
}

void launcher_handle(platform::App& app, const platform::SchemeRequest& request,
                     const platform::SchemeResponder& respond) {
  respond(launcher_file(app, path_of(request.uri)));
}

platform::SchemeHandler launcher_scheme(platform::App& app) {
  // The handler holds a reference to `app`, so `app` must outlive it.
  return [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
    launcher_handle(app, request, respond);
  };
}

bool launcher_navigation(const std::string& url) {
  std::optional<core::Url> parsed = core::Url::parse(url);
  // A URL that can't be parsed is blocked.
  if (!parsed) return false;
  return parsed->scheme == "about" || parsed->scheme == kLauncherScheme || parsed->host == "kiv-launcher.localhost";
}

core::Status show_launcher(platform::App& app) {
  const std::string label(kLauncherLabel);
  if (app.has_window(label)) {
    // Restoring is best effort: if the query or the unminimize fails, the window is still focused,
    // and the caller sees only the result of that.
    if (core::Result<bool> minimized = app.is_minimized(label); minimized && *minimized) {
      (void)app.unminimize(label);
    }
    return app.focus(label);
  }
  platform::WindowSpec window_spec;
  window_spec.label = label;
  window_spec.url = std::string(kLauncherUrl);
  window_spec.title = "KIV";
  window_spec.width = 960;
  window_spec.height = 560;
  window_spec.min_size = std::pair{420, 420};
  window_spec.navigation = launcher_navigation;
  window_spec.allows_navigation = launcher_navigation;
  return app.create_window(std::move(window_spec));
}

}  // namespace components
