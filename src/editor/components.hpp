#pragma once
// The editor component KIV: one ZIP package per platform, published by the
// service and unpacked into a per-user folder. This header holds the folder
// layout, the records read from component.json and the service, the list of
// installations under way and the test that refuses changes while the
// editor is in use.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace components {

namespace fs = std::filesystem;

// The only component there is.
inline constexpr std::string_view kKiv = "kiv";
// The platform triple and the editor plugin level this build offers.
inline constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::uint32_t kPluginLevel = 2;

inline constexpr std::string_view kProgressEvent = "component-download";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kCantReach = "Zephrin can't reach the site. Check your connection and try again.";

// "Zephrin has no component called {id}."
std::string unknown_component(std::string_view id);

// The ids whose installation is under way (shared state).
struct Components {
  std::mutex mutex;
  std::vector<std::string> installing;

  // Adds `id` unless it is listed already; false when it was.
  bool begin(const std::string& id);
  void end(const std::string& id);
  bool is_installing(const std::string& id);
};

// component.json
struct Meta {
  std::string id;
  std::string version;
  std::string target;
  std::uint32_t plugin = 1;
  std::optional<std::string> app;

  // Strict: a missing required key, a repeated key, a wrong type or trailing
  // text is an error (the reader's text).
  static core::Result<Meta> parse(std::string_view text);
};

// The service's description of the newest build.
struct Build {
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;

  static core::Result<Build> parse(std::string_view text);
};

// The user's configuration folder (empty when unknown), the identifier,
// "components", `name`, "current". Its parent is the component root.
fs::path component_dir(const fs::path& user_config, const std::string& identifier, std::string_view name);
// The same for the application's own identifier and configuration folder.
fs::path component_dir(platform::App& app, std::string_view name);
inline fs::path component_root(platform::App& app, std::string_view name) {
  return component_dir(app, name).parent_path();
}

// The installed component's description, or none when it is not installed
// (no component.json in "current", or one that does not read).
std::optional<Meta> installed(platform::App& app, std::string_view name);

// "Quit KIV first." while the editor holds kiv.lock, "Close KIV's windows
// first." while an editor or launcher window is open, else none.
std::optional<std::string> in_use(platform::App& app);

// Each byte as two lower-case hex digits.
std::string hex_lower(std::string_view bytes);

// Where the service is and how to reach it.
struct Service {
  std::string base;  // no trailing '/'
  const core::http::Client* client = nullptr;
};

// The service of the running application (its shared `Remote`).
core::Result<Service> service_of(platform::App& app);

// The newest build for this platform: none when the service has none (404),
// the error "offline" when the query failed. `done` gets it from the end of
// the query (see core::http::Client::fetch), holding no thread meanwhile;
// queries of the same id that are under way at once share one request.
using NewestDone = std::function<void(core::Result<std::optional<Build>>)>;
void newest(const Service& service, std::string_view id, NewestDone done);
// The same, waiting for the answer on the calling thread.
core::Result<std::optional<Build>> newest(const Service& service, std::string_view id);

}  // namespace components
