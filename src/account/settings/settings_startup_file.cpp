/*
 * Finds and reads startup.json, turning every failure on the way into "not minimized".
 */
#include "core/files.hpp"
#include "core/json.hpp"
#include "account/settings/settings.hpp"

namespace settings {

core::Result<std::filesystem::path> startup_file(platform::App& app) {
  auto dir = app.data_dir();
  if (!dir) return core::fail(dir.error());
  return *dir / "startup.json";
}

bool starts_minimized(platform::App& app) {
  auto path = startup_file(app);
  if (!path) return false;
  auto text = core::read_file(*path);
  return text && minimized_in(*text);
}

bool minimized_in(std::string_view text) {
  auto record = core::parse_strict(text);
  if (!record || !record->is_object()) return false;
  // Both keys are optional; a key of the wrong type makes the record invalid.
  bool minimized = false;
  // Checking goes on through both keys, so {"minimized": true} gives true, while {"enabled": 1,
  // "minimized": true} gives false because the number spoils the whole record.
  for (const char* key : {"enabled", "minimized"}) {
    auto it = record->find(key);
    if (it == record->end()) continue;
    if (!it->is_boolean()) return false;
    if (std::string(key) == "minimized") minimized = it->get<bool>();
  }
  return minimized;
}

}  // namespace settings
