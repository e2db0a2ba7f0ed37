#include "context/app_context.hpp"

#include "context/acl_tables.hpp"
#include "context/page_api.hpp"
#include "context/window_icon.hpp"

namespace context {

std::optional<std::string_view> AssetSource::get(const std::string& path) const {
  auto it = table_.files.find(path);
  if (it == table_.files.end()) return std::nullopt;
  return std::string_view(it->second);
}

AppContext build_context(AssetTable assets) {
  // Configuration: names, icons, the updater's settings.
  ApplicationConfig config = build_config();
  auto asset_source = std::make_unique<AssetSource>(std::move(assets));
  // Package details, with the version parsed from its text.
  PackageDetails package = build_package();
  // The permission manifests and the grants (label and URL patterns parsed).
  CommandGate gate = build_gate();

  return AppContext{
      std::move(config),
      std::move(asset_source),
      IconImage{window_icon_pixels(), kWindowIconSize, kWindowIconSize},
      std::nullopt,
      std::move(package),
      Isolation::Plain,
      std::move(gate),
      page_api_scripts(),
  };
}

}  // namespace context
