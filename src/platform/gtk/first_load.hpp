#pragma once
// A webview's first page on show: its first load has ended, whatever its
// outcome (a page shown, an error page, a failure), or its main document has
// been on show for a while with subresources still loading, on the GTK main
// loop.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace platform::gtk {

// Runs `then` once, on the main loop, when the load that `view` has begun
// ends, or once `shown_for` has passed since its main document was
// committed (a subresource that never comes does not hold it up), whichever
// comes first. A view destroyed before that never runs it. Main thread only.
void after_first_load(WebKitWebView* view, std::chrono::milliseconds shown_for, std::function<void()> then);

}  // namespace platform::gtk
