#pragma once
// The configuration and the package details of the application context.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace context {

// A semantic version (Semantic Versioning 2.0.0).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Throws std::runtime_error with the parser's description when `text` is not
  // a semantic version.
  static SemVer parse(const std::string& text);
  static std::optional<SemVer> try_parse(const std::string& text);
  std::string to_string() const;
  // Precedence order (build metadata ignored).
  int compare(const SemVer& other) const;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct AppSection {
  std::vector<core::Json> windows;  // none: the program creates its windows
  SecuritySettings security;
  std::optional<core::Json> tray_icon;
  bool private_window_apis = false;
  bool with_global_page_api = true;
  bool linux_toolkit_app_id = false;
  std::optional<std::string> directories_override;
};

struct BuildSection {
  std::optional<std::string> dev_url;
  std::optional<std::string> frontend_dist;
};

struct BundleSection {
  bool active = true;
  std::string targets = "all";
  bool create_updater_artifacts = false;
  std::vector<std::string> icon;
  bool use_local_tools_dir = false;
};

struct ApplicationConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> executable_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  std::map<std::string, core::Json> plugins;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Deployment settings, fixed when the program is built.
const char* identifier();
// https on the service's host: the built-in remote origin.
std::string default_remote();
// The update verification key (Base64 of a minisign public-key file).
const char* updater_pubkey();

// "0.4.0"
const char* version_text();

ApplicationConfig build_config();
PackageDetails build_package();
// The package details with the version parsed from `version`; throws
// std::runtime_error with the parser's text when it is not a semantic version.
PackageDetails build_package(const std::string& version);

}  // namespace context
