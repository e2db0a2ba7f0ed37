#pragma once
// The recent-games list, recent.json in the application's configuration
// folder: newest first, at most 12 entries, pretty JSON.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/app.hpp"

namespace kiv {

struct Recent {
  std::string dir;
  std::string name;
  std::optional<std::uint64_t> opened;  // ms since the Unix epoch

  bool operator==(const Recent&) const = default;
};

inline constexpr std::size_t kRecentLimit = 12;

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();

std::optional<std::filesystem::path> recent_file(platform::App& app);

// The list in file order; empty when there is no file or it does not read
// as a JSON array of entries with text "dir" and "name" (a repeated key or a
// wrong type anywhere makes the whole file count as empty).
std::vector<Recent> parse_recent(std::string_view text);
std::vector<Recent> read_recent(platform::App& app);

core::Json recent_json(const Recent& entry);
// Replaces the file with `list`; failures are ignored.
void write_recent(platform::App& app, const std::vector<Recent>& list);

// `list` with `entry` at the front, its folder's older entries removed and
// cut to the limit.
std::vector<Recent> with_opened(std::vector<Recent> list, Recent entry);

}  // namespace kiv
