/*
 * Turns manifest text into a checked Package and maps package files to the names the game page
 * uses. Package::parse reads the manifest, compares it with the requested id and version, fills in
 * defaults and then checks the result. served_as is the reverse of package_name in games.cpp, so
 * the two must change together.
 */
#include "library/package.hpp"

#include "core/json.hpp"
#include "library/names.hpp"

namespace games {
namespace {

// Optional text keys: null counts as absent.
core::Status optional_text(const core::Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(std::string("\"") + key + "\" must be a string or null");
  out = it->get<std::string>();
  return {};
}

core::Status required_text(const core::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return core::fail(std::string("\"") + key + "\" is missing");
  // Unlike in optional_text, null is refused here as a wrong type.
  if (!it->is_string()) return core::fail(std::string("\"") + key + "\" must be a string");
  out = it->get<std::string>();
  return {};
}

// Why the strict reader refused `text`: the JSON reader's own message, or
// what the lenient reader would have let through (a nesting too deep, a
// repeated key).
std::string refusal(std::string_view text) {
  try {
    core::Json lenient = core::Json::parse(text.begin(), text.end());
    if (core::depth_exceeds(lenient, core::kMaxDepth)) return core::kTooDeep;
  } catch (const core::Json::exception& e) {
    return e.what();
  }
  // Text that parses and is not too deep leaves a repeated key as the reason.
  return "a key is given twice";
}

}  // namespace

core::Result<Manifest> read_manifest(std::string_view text) {
  std::optional<core::Json> parsed = core::parse_strict(text);
  if (!parsed) return core::fail(refusal(text));
  if (!parsed->is_object()) return core::fail("the manifest is not a JSON object");
  Manifest m;
  // All five keys are read before the loop starts; the first failure in this order is the one
  // reported, so with "id" and "version" both missing the error names "id".
  for (core::Status s : {required_text(*parsed, "id", m.id), required_text(*parsed, "version", m.version),
                         optional_text(*parsed, "path", m.path), optional_text(*parsed, "entry", m.entry),
                         optional_text(*parsed, "achievements", m.achievements)}) {
    if (!s) return core::fail(s.error());
  }
  return m;
}

core::Result<Package> Package::parse(std::string_view manifest, const std::string& id,
                                     const std::string& version) {
  core::Result<Manifest> read = read_manifest(manifest);
  if (!read) return core::fail("The package's manifest can't be read: " + read.error());
  const Manifest& m = *read;
  // Compared as exact text: "1.0" does not match "1.0.0".
  if (m.id != id || m.version != version) {
    return core::fail("The package is " + m.id + " " + m.version + ", not " + id + " " + version + ".");
  }
  Package p{m.path.value_or(id), m.entry.value_or("dist/index.html"), m.achievements};
  // Runs after the defaults are applied, so an id standing in for a missing path must pass
  // valid_id as well.
  if (!valid_id(p.path) || !inside(p.entry) || (p.achievements && !inside(*p.achievements))) {
    return core::fail("The package's manifest has an invalid path, entry or achievements file.");
  }
  return p;
}

std::optional<std::string> Package::served_as(std::string_view name) const {
  if (name == entry) return "game.html";
  if (achievements && name == *achievements) return "achievements.json";
  std::string_view rel = name;
  std::size_t slash = entry.rfind('/');
  if (slash != std::string::npos) {
    std::string_view dir = std::string_view(entry).substr(0, slash);
    // The size test keeps name[dir.size()] in range, and the slash test stops "distx/a.js" from
    // matching "dist". With entry "dist/index.html", "dist/js/a.js" becomes "js/a.js".
    if (name.size() <= dir.size() || !name.starts_with(dir) || name[dir.size()] != '/') return std::nullopt;
    rel = name.substr(dir.size() + 1);
  }
  std::string_view entry_name = slash == std::string::npos ? std::string_view(entry)
                                                           : std::string_view(entry).substr(slash + 1);
  // A file beside the entry that is called game.html has no name left, since the page gets the
  // entry under that one.
  if (rel == "game.html" || rel == entry_name) return std::nullopt;
  // Without declared achievements the name is free, and such a file is served like any other.
  if (rel == "achievements.json" && achievements) return std::nullopt;
  return std::string(rel);
}

}  // namespace games
