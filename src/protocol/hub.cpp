#include "protocol/hub.hpp"

#include <cstdlib>
#include <type_traits>

#include "core/paths.hpp"
#include "protocol/from_disk.hpp"
#include "protocol/read_whole.hpp"

namespace protocol {

fs::path hub_dir(platform::App& app) {
  const char* env = std::getenv("ZEPHRIN_HUB_DIR");
  if (env != nullptr && *env != '\0') return fs::path(env);
  auto resources = app.resource_dir();
  if (!resources) return fs::path();
  return *resources / "hub";
}

namespace {

// The file under `root` that `path` names, if the path is plain.
std::optional<fs::path> file_under(const fs::path& root, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!core::plain_relative(path)) return std::nullopt;
  return root / fs::path(path);
}

// Reads the file that `path` names under `root` with `read`, or a folder's
// index.html. The file is tried first: a folder cannot be read, so only a
// failed read asks whether the path is one.
template <typename Read>
auto read_file_or_index(const fs::path& root, std::string_view path, Read read)
    -> std::optional<std::pair<typename std::invoke_result_t<Read, const fs::path&>::value_type, std::string>> {
  auto file = file_under(root, path);
  if (!file) return std::nullopt;
  auto bytes = read(*file);
  if (!bytes) {
    std::error_code ec;
    if (!fs::is_directory(*file, ec)) return std::nullopt;
    *file /= "index.html";
    bytes = read(*file);
    if (!bytes) return std::nullopt;
  }
  return std::make_pair(std::move(*bytes), std::string(core::content_type(file->native())));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_under(const fs::path& root, std::string_view path) {
  return read_file_or_index(root, path, [](const fs::path& file) { return read_whole(file); });
}

std::optional<std::pair<std::string, std::string>> read_small_under(const fs::path& root, std::string_view path,
                                                                    std::size_t limit) {
  return read_file_or_index(root, path, [limit](const fs::path& file) { return read_small(file, limit); });
}

std::optional<Response> hub_file(const fs::path& root, std::string_view path) {
  auto file = read_file_or_index(root, path, [](const fs::path& file) -> std::optional<Response> {
    Response read;
    if (!read_whole_into(file, read)) return std::nullopt;
    return read;
  });
  if (!file) return std::nullopt;
  Response r = reply(200, file->second, std::move(file->first.body));
  r.body_pages = std::move(file->first.body_pages);
  return r;
}

Response hub_page(platform::App& app) {
  auto page = read_under(hub_dir(app), "index.html");
  if (!page) return reply(500, kPlainText, std::string(kHubMissing));
  return reply(200, page->second, std::move(page->first));
}

}  // namespace protocol
