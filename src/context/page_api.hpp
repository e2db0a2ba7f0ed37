#pragma once
// The page API scripts that the shell puts into every frame at document start,
// in order: the global `window.__ZEPHRIN__` object, then the page APIs of the
// platform plugins (autostart, dialog, notification, opener, updater), each
// attached to the global object under its name.
#include <string_view>
#include <vector>

namespace context {

std::vector<std::string_view> page_api_scripts();

}  // namespace context
