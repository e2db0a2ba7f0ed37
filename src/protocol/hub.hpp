#pragma once
// The Hub's own files, served from a local folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.hpp"
#include "protocol/reply.hpp"

namespace protocol {

namespace fs = std::filesystem;

inline constexpr std::string_view kHubMissing =
    "The Hub is missing from this app. Run `bun run stage` in apps/desktop.";

// ZEPHRIN_HUB_DIR when set and not empty (unchanged), else "hub" in the
// resource folder, else the empty path. Read again on every call.
fs::path hub_dir(platform::App& app);

// The file under `root` named by `path` (leading '/' removed; a folder
// means its index.html), with its media type; nullopt when the path is not
// plain or the file cannot be read.
std::optional<std::pair<std::string, std::string>> read_under(const fs::path& root, std::string_view path);

// The same for a small file: nullopt also when the file is not a regular file
// of at most `limit` bytes (see read_small()).
std::optional<std::pair<std::string, std::string>> read_small_under(const fs::path& root, std::string_view path,
                                                                    std::size_t limit);

// The Hub's file named by `path`, as read_under() finds it: 200 with its
// media type and bytes (a large file in page-aligned memory).
std::optional<Response> hub_file(const fs::path& root, std::string_view path);

// The Hub's index.html, or 500 with the Hub-missing text.
Response hub_page(platform::App& app);

}  // namespace protocol
