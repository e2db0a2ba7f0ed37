#pragma once
// The settings window and the commands of its pages: start with the
// computer, the storage report and the games folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "platform/app.hpp"

namespace settings {

inline constexpr const char* kWindowLabel = "app-settings";
inline constexpr const char* kSectionEvent = "settings-section";
inline constexpr const char* kNoDisk = "Couldn't find the disk games are on.";

// ---- the settings window -------------------------------------------------------

// The section when it is one of "about", "downloads", "general", "storage".
std::optional<std::string> known_section(const std::optional<std::string>& section);

// The settings pages: local URLs that are about: pages or lie under /app-settings/.
bool is_page(const core::Url& url);

// The settings window's navigation policy: its own pages load; anything else
// goes to the browser (where it maps to one) and is blocked.
bool settings_navigation(platform::App& app, const std::string& url);
// The same decision without its effect: whether the settings window loads the URL.
bool settings_allows(const std::string& url);

// Opens the settings window on a section, or brings it forward and tells its
// page the section; an error is the shell's text.
core::Status open_window(platform::App& app, const std::optional<std::string>& section);

// ---- storage ---------------------------------------------------------------------

// "C:" for a text that begins with a letter and ':'; none otherwise.
std::optional<std::string> drive_of(const std::string& text);

// The disk whose mount point covers `folder` by whole components: the one with
// the most components, the last of equals. None when no disk covers it.
std::optional<platform::Disk> disk_of(const std::filesystem::path& folder, const std::vector<platform::Disk>& disks);

// The storage record of the settings page; the error is kNoDisk.
core::Result<core::Json> storage_report(const std::filesystem::path& games_root, std::uint64_t played_bytes,
                                        const std::optional<std::string>& running,
                                        const std::vector<platform::Disk>& disks);

// ---- commands ----------------------------------------------------------------------

core::Result<core::Json> startup_get(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> startup_set(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> storage_info(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> app_settings_open(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> games_folder_open(platform::App& app, const dispatch::Args& args);

void add_commands(dispatch::Dispatcher& dispatcher);

}  // namespace settings
