#pragma once
// Stops a navigation of the top-level page before its request is sent, when
// the window does not let its page go there.
//
// WebKitGTK asks the application about a navigation without saying whether
// it is the top-level page's or an iframe's. So the application answers every
// navigation it would refuse for its top-level page with "zephrin:refuse"
// before letting it go on, and this side, which sees each request before it
// is sent, stops the ones of the top-level document (sending them to the
// application's stopped scheme instead, so that the load fails and the page
// stays) and reports them with "zephrin:refused"; iframes load as usual. The
// engine's own refusals of an address before anyone is asked (a port that
// browsers block) are reported the same way. Where it cannot tell the
// top-level document's request apart, it says so in its reply, and the
// application stops the navigation itself.
//
// Links that the top-level page follows and forms it submits are announced
// to the application before the engine asks about them (departures.hpp).
#include <webkit2/webkit-web-extension.h>

namespace navigation_guard {

// A script world of the guard's own, where no page script can replace what
// the guard calls.
WebKitScriptWorld* own_world();

// Starts following the top-level frame's loads, and the page's requests from
// the first address refused on.
void watch(WebKitWebPage* page);

// Handles "zephrin:refuse"; false for any other message.
bool on_message(WebKitWebPage* page, WebKitUserMessage* message);

}  // namespace navigation_guard
