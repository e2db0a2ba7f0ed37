#pragma once
// Opening a game folder in an editor window, and the window's handlers.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/app.hpp"

namespace kiv {

namespace fs = std::filesystem;

// Brings the folder's window forward, or starts (or finds) its editor
// server, asks to trust the folder when the runtime refuses it, records the
// folder in recent.json and opens its window.
core::Status open(platform::App& app, const std::string& dir);

// True exactly when the URL's host is localhost or 127.0.0.1.
bool is_local(const std::string& url);
// http and https URLs go to the default browser; others go nowhere.
void open_external(platform::App& app, const std::string& url);

// The editor window's handlers.
bool editor_navigation(platform::App& app, const std::string& url);
// The same decision without its effect: whether the editor window loads the URL.
bool editor_allows(const std::string& url);
void editor_new_window(platform::App& app, const std::string& url);
std::optional<fs::path> editor_download(platform::App& app, const fs::path& downloads,
                                        const platform::DownloadRequest& request);
void editor_download_finished(platform::App& app, const fs::path& destination, bool success);

// A path in `dir` at which nothing exists: `name`, else "stem (n).ext".
fs::path unique_path(const fs::path& dir, const std::string& name);

// A window went away: forget its game folder and stop the server this
// application started for it, in the background.
void window_destroyed(platform::App& app, const std::string& label);

}  // namespace kiv
