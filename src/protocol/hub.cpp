#include "protocol/hub.hpp"

#include <cstdlib>

#include "core/paths.hpp"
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
  fs::path file = root / fs::path(path);
  std::error_code ec;
  if (fs::is_directory(file, ec)) file /= "index.html";
  return file;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_under(const fs::path& root, std::string_view path) {
  auto file = file_under(root, path);
  if (!file) return std::nullopt;
  auto bytes = read_whole(*file);
  if (!bytes) return std::nullopt;
  return std::make_pair(std::move(*bytes), std::string(core::content_type(file->native())));
}

std::optional<std::pair<std::string, std::string>> read_small_under(const fs::path& root, std::string_view path,
                                                                    std::size_t limit) {
  auto file = file_under(root, path);
  if (!file) return std::nullopt;
  auto bytes = read_small(*file, limit);
  if (!bytes) return std::nullopt;
  return std::make_pair(std::move(*bytes), std::string(core::content_type(file->native())));
}

Response hub_page(platform::App& app) {
  auto page = read_under(hub_dir(app), "index.html");
  if (!page) return reply(500, kPlainText, std::string(kHubMissing));
  return reply(200, page->second, std::move(page->first));
}

}  // namespace protocol
