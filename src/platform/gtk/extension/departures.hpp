#pragma once
// Announces to the application each link that the top-level page follows
// and each form it submits there ("zephrin:leaving"), just before the engine
// asks the application about the navigation: the application can then stop
// a refused one before the engine starts it, so the page is not asked to
// unload and keeps its loads under way.
//
// The announcement comes from capturing click, auxclick and submit
// listeners in the guard's own script world, which run before any listener
// of the page and before the click's default action. A link or form counts
// when it targets the top-level page itself (no target, _self, _top,
// _parent, or the window's own name, also through <base target>). HTML and
// SVG links count, clicked with the main button (whatever keys are held) or
// the middle one: this engine follows each of them in place. A form's
// action, target and method are its own even where a field of that name
// hides the form's property. A page that cancels the click or the
// submission leaves an announcement that the application forgets after a
// few seconds. A link in a closed shadow root is not seen from the window,
// so it is not announced.
#include <webkit2/webkit-web-extension.h>

namespace navigation_guard {

// Installs the listeners in every top-level document of `world`.
void announce_departures(WebKitScriptWorld* world);

}  // namespace navigation_guard
