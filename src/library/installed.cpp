#include "library/installed.hpp"

#include "core/files.hpp"
#include "library/names.hpp"

namespace games {
namespace {

const core::Json* member_of(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool required_member_text(const core::Json& object, const char* key, std::string& out) {
  const core::Json* v = member_of(object, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

core::Json to_json(const Installed& record) {
  core::Json j = core::Json::object();
  j["id"] = record.id;
  j["version"] = record.version;
  j["path"] = record.path;
  j["entry"] = record.entry;
  j["achievements"] = record.achievements ? core::Json(*record.achievements) : core::Json(nullptr);
  j["dir"] = record.dir;
  j["notes"] = record.notes;
  return j;
}

std::optional<Installed> parse_installed(std::string_view text) {
  std::optional<core::Json> parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& j = *parsed;
  Installed r;
  if (!required_member_text(j, "id", r.id) || !required_member_text(j, "version", r.version) ||
      !required_member_text(j, "path", r.path) || !required_member_text(j, "entry", r.entry) ||
      !required_member_text(j, "dir", r.dir)) {
    return std::nullopt;
  }
  // The id, the version and the folder each name one entry of the games
  // folder or of the game's folder; a name of the folders' own files (or no
  // single name at all) would have the switch write over or delete them.
  if (!folder_name(r.id) || !folder_name(r.version) || !folder_name(r.dir)) return std::nullopt;
  if (const core::Json* a = member_of(j, "achievements"); a && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    r.achievements = a->get<std::string>();
  }
  if (const core::Json* n = member_of(j, "notes")) {
    if (!n->is_array()) return std::nullopt;
    for (const core::Json& label : *n) {
      if (!label.is_string()) return std::nullopt;
      r.notes.push_back(label.get<std::string>());
    }
  }
  return r;
}

std::optional<Installed> read_installed(const fs::path& file) {
  std::optional<std::string> bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  return parse_installed(*bytes);
}

core::Status write_installed(const fs::path& file, const Installed& record) {
  return core::write_atomic(file, core::pretty(to_json(record)));
}

}  // namespace games
