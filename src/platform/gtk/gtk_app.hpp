#pragma once
// The GTK 3 + WebKitGTK 4.1 webview shell.
#include <memory>

#include "platform/app.hpp"

namespace platform {

// Starts GTK (a display is needed) and the web context. `argv` is kept as the
// application's arguments; the page bridge's web process extension is looked
// up beside the executable ("web-extensions").
std::unique_ptr<App> make_gtk_app(AppConfig config, int argc, char** argv);

}  // namespace platform
