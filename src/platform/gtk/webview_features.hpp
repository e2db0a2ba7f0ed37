#pragma once
// WebKit's preference features of one webview, by identifier.
#include <webkit2/webkit2.h>

#include <initializer_list>

namespace platform::gtk {

// Switches every feature whose identifier is listed on or off; identifiers
// this WebKit does not know are skipped.
void set_features(WebKitWebView* view, std::initializer_list<const char*> identifiers, bool enabled);

}  // namespace platform::gtk
