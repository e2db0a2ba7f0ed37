#pragma once
// Audio and video of the application's own schemes, read in ranges through
// the application (see media_source.cpp).
#include <webkit2/webkit-web-extension.h>

namespace media_source {

// Registers the source element for the schemes that the application listed
// (media_messages::kAllowedSchemesVariable) and that no installed GStreamer
// element reads. Called once, when the extension starts; does nothing when
// the application listed none.
void install(WebKitWebExtension* extension);

}  // namespace media_source
