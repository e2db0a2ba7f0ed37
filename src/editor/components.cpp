/*
 * Holds what the commands, the installer and the unpacker share: parsing of component and build
 * descriptions, paths, the in-use check, the list of running installations and the query for the
 * newest build. Descriptions are parsed strictly, and callers here reduce a bad one to "not
 * installed" or "offline". Queries for the same client and URL are merged: the first caller starts
 * the request, later ones join its waiting list, and one answer serves them all. The installation
 * list and the waiting lists each have their own mutex.
 */
#include "editor/components.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace components {

std::string unknown_component(std::string_view id) {
  return "Zephrin has no component called " + std::string(id) + ".";
}

// Looks and adds under one lock, so of two simultaneous calls with the same id only one gets true.
// That caller must call end() later.
bool Components::begin(const std::string& id) {
  std::lock_guard lock(mutex);
  if (std::find(installing.begin(), installing.end(), id) != installing.end()) return false;
  installing.push_back(id);
  return true;
}

void Components::end(const std::string& id) {
  std::lock_guard lock(mutex);
  std::erase(installing, id);
}

bool Components::is_installing(const std::string& id) {
  std::lock_guard lock(mutex);
  return std::find(installing.begin(), installing.end(), id) != installing.end();
}

namespace {

core::Result<core::Json> object_of(std::string_view text) {
  std::optional<core::Json> parsed = core::parse_strict(text);
  if (!parsed) return core::fail("not a single well-formed JSON value (or a key is repeated)");
  if (!parsed->is_object()) return core::fail("expected a JSON object");
  return std::move(*parsed);
}

// A required text; the error names the key.
core::Result<std::string> text_field(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return core::fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return core::fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

core::Result<std::uint64_t> unsigned_field(const core::Json& object, const char* key, std::uint64_t max) {
  auto it = object.find(key);
  if (it == object.end()) return core::fail(std::string("missing field `") + key + "`");
  // A negative number, a fraction or a text fails the type test, which comes first so that get is
  // only reached for an unsigned value.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    return core::fail(std::string("invalid value for `") + key + "`: expected an unsigned integer up to " +
                      std::to_string(max));
  }
  return it->get<std::uint64_t>();
}

// An explicit null counts as absent, so optional keys keep their defaults in both cases.
bool has_member(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

core::Result<Meta> Meta::parse(std::string_view text) {
  core::Result<core::Json> object = object_of(text);
  if (!object) return core::fail(object.error());
  Meta meta;
  // Pairs each required key with the member it fills; the first one missing or of the wrong type
  // ends the parse with its name in the error.
  for (auto [key, field] : {std::pair{"id", &meta.id}, {"version", &meta.version}, {"target", &meta.target}}) {
    core::Result<std::string> value = text_field(*object, key);
    if (!value) return core::fail(value.error());
    *field = std::move(*value);
  }
  if (has_member(*object, "plugin")) {
    // The limit of 4294967295 makes the cast to 32 bits below lossless.
    core::Result<std::uint64_t> level = unsigned_field(*object, "plugin", std::numeric_limits<std::uint32_t>::max());
    if (!level) return core::fail(level.error());
    meta.plugin = static_cast<std::uint32_t>(*level);
  }
  if (has_member(*object, "app")) {
    core::Result<std::string> app = text_field(*object, "app");
    if (!app) return core::fail(app.error());
    meta.app = std::move(*app);
  }
  return meta;
}

core::Result<Build> Build::parse(std::string_view text) {
  core::Result<core::Json> object = object_of(text);
  if (!object) return core::fail(object.error());
  Build build;
  for (auto [key, field] : {std::pair{"version", &build.version}, {"sha256", &build.sha256}, {"url", &build.url}}) {
    core::Result<std::string> value = text_field(*object, key);
    if (!value) return core::fail(value.error());
    *field = std::move(*value);
  }
  // The limit is the type's own maximum, so only a missing key or a wrong type can fail here.
  core::Result<std::uint64_t> size = unsigned_field(*object, "size", std::numeric_limits<std::uint64_t>::max());
  if (!size) return core::fail(size.error());
  build.size = *size;
  return build;
}

// For example, "/c", "app" and "x" give /c/app/components/x/current.
fs::path component_dir(const fs::path& user_config, const std::string& identifier, std::string_view name) {
  return user_config / identifier / "components" / std::string(name) / "current";
}

fs::path component_dir(platform::App& app, std::string_view name) {
  core::Result<fs::path> config = app.user_config_dir();
  return component_dir(config ? *config : fs::path(), app.config().identifier, name);
}

// A missing, unreadable or malformed component.json all count as not installed, so callers have
// one case to handle.
std::optional<Meta> installed(platform::App& app, std::string_view name) {
  std::optional<std::string> text = core::read_file(component_dir(app, name) / "component.json");
  if (!text) return std::nullopt;
  core::Result<Meta> meta = Meta::parse(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

namespace {

// True only when another holder has the editor's lock; the file is never
// created here and the lock, when granted, is given back at once.
bool editor_holds_lock(const fs::path& lock_file) {
  // Without O_CREAT a missing file just fails to open, which means that no one holds the lock.
  int fd = ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB returns at once instead of waiting for the editor to quit. A lock granted here ends
  // with the close below.
  int taken = ::flock(fd, LOCK_EX | LOCK_NB);
  // Saved before close, which may change errno. Only EWOULDBLOCK means another holder; other
  // errors don't count as in use.
  int err = errno;
  ::close(fd);
  return taken != 0 && err == EWOULDBLOCK;
}

}  // namespace

std::optional<std::string> in_use(platform::App& app) {
  if (editor_holds_lock(component_root(app, kKiv) / "kiv.lock")) return "Quit KIV first.";
  for (const std::string& label : app.window_labels()) {
    // Labels are matched by prefix for "game-", so "game-1" counts, but "kiv-launcher" must match
    // in full.
    if (label.starts_with("game-") || label == "kiv-launcher") return "Close KIV's windows first.";
  }
  return std::nullopt;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes. The byte 0xAB gives
  // 0xAB >> 4 = 10, "a", then 0xAB & 15 = 11, "b".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

core::Result<std::optional<Build>> build_of(const core::Result<core::http::Response>& answer) {
  if (!answer) return core::fail(std::string(kOffline));
  // A 404 is a valid answer, namely that there is no build, and so a success without a value.
  // Other statuses outside 200 to 299, a cut-off body and an unparsable one become kOffline.
  if (answer->status == 404) return std::optional<Build>();
  if (answer->status < 200 || answer->status > 299 || !answer->complete()) return core::fail(std::string(kOffline));
  core::Result<Build> build = Build::parse(answer->body);
  if (!build) return core::fail(std::string(kOffline));
  return std::optional<Build>(std::move(*build));
}

// The queries under way, by client and URL, with everyone waiting for each.
struct Asking {
  std::mutex m;
  std::map<std::pair<const core::http::Client*, std::string>, std::vector<NewestDone>> waiting;
};

Asking& asking() {
  static auto* under_way = new Asking();  // lives until exit: answers may come late
  return *under_way;
}

}  // namespace

void newest(const Service& service, std::string_view id, NewestDone done) {
  std::string url = service.base + "/api/components/" + std::string(id) + "?target=" + std::string(kTarget) +
                    "&plugin=" + std::to_string(kPluginLevel);
  auto key = std::make_pair(service.client, url);
  {
    std::lock_guard lock(asking().m);
    // try_emplace tells whether this key is new. Joining the list and learning who is first happen
    // under one lock, so exactly one caller per list starts a fetch.
    auto [it, first] = asking().waiting.try_emplace(key);
    it->second.push_back(std::move(done));
    if (!first) return;
  }
  // Started after the lock is released, because the callback takes the same mutex and would
  // deadlock if it ran within this call.
  service.client->fetch(core::http::Request::get(url), [key](core::Result<core::http::Response> answer) {
    std::vector<NewestDone> answered;
    {
      std::lock_guard lock(asking().m);
      auto it = asking().waiting.find(key);
      // The list is taken out and its key erased together, so a caller arriving later starts a new
      // query instead of joining a list already answered.
      answered.swap(it->second);
      asking().waiting.erase(it);
    }
    core::Result<std::optional<Build>> build = build_of(answer);
    // Called without the lock, in the order they joined, so a callback may itself call newest().
    for (NewestDone& one : answered) one(build);
  });
}

core::Result<std::optional<Build>> newest(const Service& service, std::string_view id) {
  return core::wait_for<core::Result<std::optional<Build>>>(
      [&](NewestDone done) { newest(service, id, std::move(done)); });
}

}  // namespace components
