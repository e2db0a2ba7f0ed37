#pragma once
// A game package: a ZIP archive of the game's web files with the manifest
// "zephub.manifest.json" at its root. This file holds the manifest's check
// and the names under which package files are served to the game page.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace games {

inline constexpr const char* kManifestName = "zephub.manifest.json";

// What the manifest says.
struct Manifest {
  std::string id;
  std::string version;
  std::optional<std::string> path;
  std::optional<std::string> entry;
  std::optional<std::string> achievements;
};

// The checked package description, defaults applied.
struct Package {
  std::string path;   // URL segment (default: the game id)
  std::string entry;  // entry page (default: dist/index.html)
  std::optional<std::string> achievements;

  // Checks the manifest's bytes against the id and version being installed.
  static core::Result<Package> parse(std::string_view manifest, const std::string& id,
                                     const std::string& version);

  // The name under which the game page asks for the package file `name`;
  // none when the file is not served.
  std::optional<std::string> served_as(std::string_view name) const;

  bool operator==(const Package&) const = default;
};

// Reads the manifest strictly; the error is the JSON reader's own text.
core::Result<Manifest> read_manifest(std::string_view text);

}  // namespace games
