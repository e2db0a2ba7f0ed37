/*
 * Keeps the recent list as one JSON file that is read and replaced as a whole. read_recent turns a
 * missing folder, an unreadable file and malformed content alike into an empty list. To record an
 * opened game, the list goes from read_recent through with_opened to write_recent.
 */
#include "editor/kiv/recent.hpp"

#include <chrono>

#include "core/files.hpp"

namespace kiv {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge number when made unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::filesystem::path> recent_file(platform::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "recent.json";
}

std::vector<Recent> parse_recent(std::string_view text) {
  auto value = core::parse_strict(text);
  if (!value || !value->is_array()) return {};
  std::vector<Recent> out;
  for (const auto& item : *value) {
    if (!item.is_object()) return {};
    auto dir = item.find("dir");
    auto name = item.find("name");
    if (dir == item.end() || !dir->is_string() || name == item.end() || !name->is_string()) return {};
    Recent r{dir->get<std::string>(), name->get<std::string>(), std::nullopt};
    auto opened = item.find("opened");
    // A missing or null time is accepted as no time, but a value such as -1 or 1.5 rejects the
    // whole list.
    if (opened != item.end() && !opened->is_null()) {
      if (!opened->is_number_unsigned()) return {};
      r.opened = opened->get<std::uint64_t>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Recent> read_recent(platform::App& app) {
  auto file = recent_file(app);
  if (!file) return {};
  auto text = core::read_file(*file);
  if (!text) return {};
  return parse_recent(*text);
}

core::Json recent_json(const Recent& entry) {
  core::Json j = core::Json::object();
  j["dir"] = entry.dir;
  j["name"] = entry.name;
  // Without a time the key is left out, which parse_recent reads back as the same entry.
  if (entry.opened) j["opened"] = *entry.opened;
  return j;
}

void write_recent(platform::App& app, const std::vector<Recent>& list) {
  auto file = recent_file(app);
  if (!file) return;
  if (!core::create_dirs(file->parent_path())) return;
  core::Json array = core::Json::array();
  for (auto& r : list) array.push_back(recent_json(r));
  (void)core::write_atomic(*file, core::pretty(array));
}

std::vector<Recent> with_opened(std::vector<Recent> list, Recent entry) {
  std::vector<Recent> out;
  out.push_back(std::move(entry));
  for (auto& r : list) {
    // Compared with the stored copy because `entry` has been moved from. The match is on exact
    // text, so "/a" and "/a/" count as two folders.
    if (r.dir != out.front().dir) out.push_back(std::move(r));
  }
  // Twelve other folders plus the new one make 13, and the last is dropped; reopening one of the
  // twelve leaves 12.
  if (out.size() > kRecentLimit) out.resize(kRecentLimit);
  return out;
}

}  // namespace kiv
