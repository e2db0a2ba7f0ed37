#pragma once
// The end of a webview's first load, whatever its outcome (a page shown, an
// error page, a failure), on the GTK main loop.
#include <webkit2/webkit2.h>

#include <functional>

namespace platform::gtk {

// Runs `then` once, on the main loop, when the load that `view` has begun
// ends. A view destroyed before that never runs it. Main thread only.
void after_first_load(WebKitWebView* view, std::function<void()> then);

}  // namespace platform::gtk
