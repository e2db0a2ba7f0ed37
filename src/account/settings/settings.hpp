#pragma once
// Settings kept in startup.json.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/app.hpp"

namespace settings {

// The path of startup.json in the application data folder.
core::Result<std::filesystem::path> startup_file(platform::App& app);

// The "minimized" setting: false when the file is missing, unreadable or not
// a valid record.
bool starts_minimized(platform::App& app);

// The same for the text of a startup.json.
bool minimized_in(std::string_view record);

}  // namespace settings
