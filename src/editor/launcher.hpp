#pragma once
// The editor's launcher: its window "kiv-launcher" and the kiv-launcher URL
// scheme that serves the launcher page from the installed component.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/app.hpp"

namespace components {

inline constexpr std::string_view kLauncherLabel = "kiv-launcher";
inline constexpr std::string_view kLauncherScheme = "kiv-launcher";
inline constexpr std::string_view kLauncherUrl = "kiv-launcher://localhost/";

// The file for a request path inside the component's launcher folder:
// 200 with its media type and bytes, or 404 "Not found"; every answer
// carries Content-Type, Content-Security-Policy and Cache-Control.
platform::SchemeResponse launcher_file(platform::App& app, std::string_view path);

// The synchronous handler of the kiv-launcher scheme: answers before it
// returns.
void launcher_handle(platform::App& app, const platform::SchemeRequest& request,
                     const platform::SchemeResponder& respond);

// launcher_handle bound to `app`, for registering the scheme.
platform::SchemeHandler launcher_scheme(platform::App& app);

// The launcher window's navigation rule: its own scheme, about: pages and
// the http form of its origin load; everything else is blocked.
bool launcher_navigation(const std::string& url);

// Brings the launcher window forward, or opens it.
core::Status show_launcher(platform::App& app);

}  // namespace components
