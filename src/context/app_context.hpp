#pragma once
// The application context: built once at start-up, before any window exists,
// and never changed afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.hpp"
#include "context/gate.hpp"

namespace context {

// Embedded web assets: empty in this program (every page comes from the
// application's URL schemes or the editor's local server).
struct AssetTable {
  std::map<std::string, std::string> files;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
};

class AssetSource {
 public:
  explicit AssetSource(AssetTable table) : table_(std::move(table)) {}
  std::optional<std::string_view> get(const std::string& path) const;

 private:
  AssetTable table_;
};

struct IconImage {
  const unsigned char* pixels = nullptr;  // width * height * 4 bytes, RGBA
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class Isolation { Plain, Isolated };

struct AppContext {
  ApplicationConfig config;
  std::unique_ptr<AssetSource> assets;
  std::optional<IconImage> window_icon;
  std::optional<std::string> app_icon;
  PackageDetails package;
  Isolation isolation = Isolation::Plain;
  CommandGate gate;
  std::optional<std::vector<std::string_view>> api_scripts;
};

// Builds the context. Throws std::runtime_error (with the parser's text) when
// a compiled-in version, label pattern or URL pattern does not parse.
AppContext build_context(AssetTable assets);

}  // namespace context
