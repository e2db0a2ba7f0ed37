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
// browsers block) are reported the same way.
#include <webkit2/webkit-web-extension.h>

namespace navigation_guard {

// Starts following the top-level frame's loads, and the page's requests from
// the first address refused on.
void watch(WebKitWebPage* page);

// Handles "zephrin:refuse"; false for any other message.
bool on_message(WebKitWebPage* page, WebKitUserMessage* message);

}  // namespace navigation_guard
