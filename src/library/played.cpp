#include "library/played.hpp"

#include "commands/dispatcher.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "library/names.hpp"
#include "platform/app.hpp"
#include "remote/remote.hpp"

namespace played {

namespace {

// A file path as a game page asks for it: plain relative names, none empty
// and none starting with '.'.
bool accepted(std::string_view path) {
  if (path.empty() || !core::plain_relative(path)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.front() == '.') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

core::Result<std::shared_ptr<Played>> Played::load(platform::App& app) {
  auto cache = app.cache_dir();
  if (!cache) return core::fail(cache.error());
  return at(*cache / "played");
}

std::shared_ptr<Played> Played::at(fs::path dir) { return std::shared_ptr<Played>(new Played(std::move(dir))); }

std::optional<fs::path> Played::version_dir(std::string_view id, std::string_view version) const {
  if (!games::valid_id(id) || !games::valid_version(version)) return std::nullopt;
  return dir_ / fs::path(id) / fs::path(version);
}

bool Played::has(std::string_view id, std::string_view version) const {
  auto folder = version_dir(id, version);
  if (!folder) return false;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  return !ec && it != fs::directory_iterator();
}

std::optional<fs::path> Played::file(std::string_view id, std::string_view version, std::string_view path) const {
  auto folder = version_dir(id, version);
  if (!folder || !accepted(path)) return std::nullopt;
  fs::path file = *folder / fs::path(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<fs::path> Played::keep_path(std::string_view id, std::string_view version,
                                          std::string_view path) const {
  auto folder = version_dir(id, version);
  if (!folder || !accepted(path)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    core::remove_quietly(dir_ / fs::path(id));
    if (!core::create_dirs(*folder)) return std::nullopt;
  }
  return *folder / fs::path(path);
}

void Played::forget(std::string_view id) const {
  if (games::valid_id(id)) core::remove_quietly(dir_ / fs::path(id));
}

bool Played::filling(const fs::path& kept) const {
  std::lock_guard lock(filling_mutex_);
  return filling_.count(kept) != 0;
}

void Played::fill(platform::App& app, std::string_view id, std::string_view version, std::string_view path,
                  std::string url) {
  auto kept = keep_path(id, version, path);
  if (!kept) return;
  {
    std::lock_guard lock(filling_mutex_);
    if (!filling_.insert(*kept).second) return;
  }
  auto remote = app.state<remote::Remote>();
  if (!remote) {
    std::lock_guard lock(filling_mutex_);
    filling_.erase(*kept);
    return;
  }
  // The fetch holds no thread while it waits; the file is written by a task
  // once the answer is there.
  struct Fetched {
    std::shared_ptr<Played> store;
    fs::path kept;
    core::Result<core::http::Response> answer;
    void keep_it() {
      // Only a whole 200 answer is the file: a redirect's or an error's body
      // would be served as the game's file later.
      if (answer && storable(*answer)) keep_body(kept, *answer);
      std::lock_guard lock(store->filling_mutex_);
      store->filling_.erase(kept);
    }
  };
  auto answered = [self = shared_from_this(), kept = *kept](core::Result<core::http::Response> answer) {
    auto fetched = std::make_shared<Fetched>(Fetched{self, kept, std::move(answer)});
    if (!core::spawn_blocking([fetched] { fetched->keep_it(); })) fetched->keep_it();
  };
  // A fill is for the disk: a file that the disk has no room for is not
  // fetched into memory.
  core::http::Request request = remote->collected(core::http::Request::get(std::move(url)));
  request.spill_to_memory = false;
  remote->client().start(std::move(request), std::move(answered));
}

void keep(const fs::path& file, std::string_view bytes) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return;
  if (!core::create_dirs(parent)) return;
  (void)core::write_atomic(file, bytes);
}

void keep(const fs::path& file, const core::BodyFile& bytes) {
  fs::path parent = file.parent_path();
  if (parent.empty() || bytes.in_memory()) return;
  if (!core::create_dirs(parent)) return;
  // The body's own file becomes the copy where the file system allows it,
  // so a large body is neither copied nor on the disk twice.
  if (bytes.link_to(file)) return;
  (void)core::write_atomic_with(file, [&bytes](int fd) { return bytes.copy_to(fd); });
}

bool storable(const core::http::Response& answer) {
  return answer.status == 200 && answer.complete() && answer.body_size() > 0 &&
         (!answer.content_length || *answer.content_length == answer.body_size());
}

void keep_body(const fs::path& file, const core::http::Response& answer) {
  if (answer.body_file) return keep(file, *answer.body_file);
  keep(file, answer.body);
}

core::Result<core::Json> played_clear(platform::App& app, const dispatch::Args&) {
  if (auto store = app.state<Played>()) core::remove_quietly(store->dir());
  return core::Json(nullptr);
}

void add_commands(dispatch::Dispatcher& dispatcher) { dispatcher.add("played_clear", &played_clear); }

}  // namespace played
