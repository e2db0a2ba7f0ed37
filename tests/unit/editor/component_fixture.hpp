/*
 * Supplies the surroundings for component tests: `publish` makes the loopback service answer both
 * the build query and the download, and an install then leaves its result below `root()` in a
 * temporary folder. Folder, service and application belong to one `Fixture`, so two fixtures share
 * no files or requests. `install_directly` skips service and unpacking and just puts files in
 * place.
 */
#pragma once
// Shared pieces of the editor component tests: ZIP packages with Unix modes,
// an in-memory application with the component's shared state, and the
// loopback service publishing a build.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "editor/components.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "support/zip_writer.hpp"

namespace component_test {

namespace fs = std::filesystem;
using test_support::sha256_hex;
using test_support::Zip;

inline constexpr const char* kIdentifier = "dev.zephrin.hub01";
inline constexpr const char* kTriple = "x86_64-unknown-linux-gnu";

// `extra` is pasted in unescaped after the target, so it has to start with a comma, as in
// `,"plugin":3`. It can also repeat a key on purpose.
inline std::string meta_json(const std::string& version, const std::string& extra = "",
                             const std::string& target = kTriple, const std::string& id = "kiv") {
  return "{\"id\":\"" + id + "\",\"version\":\"" + version + "\",\"target\":\"" + target + "\"" + extra + "}";
}

// A complete package of `version`.
inline Zip kiv_package(const std::string& version, const std::string& extra_meta = "") {
  Zip zip;
  zip.file("component.json", meta_json(version, extra_meta))
      .file("runtime/editor-core/src/cli.ts", "console.log('kiv')\n")
      .file("launcher/index.html", "<!doctype html><title>KIV</title>")
      .file("bin/bun", "#!/bin/sh\n", 0600);
  return zip;
}

// A file that can't be opened reads as an empty string, so a comparison fails instead of throwing.
inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An in-memory application with `Components` and a `Remote` on the loopback
// service.
struct Fixture {
  // Members are destroyed in reverse order, so the folder and the service outlive the application
  // and the `Remote`.
  test_support::TempDir dir;
  test_support::TestService service;
  std::unique_ptr<platform::memory::MemoryApp> app;
  // Shared with the application, so a test can look into `installing` or fill it.
  std::shared_ptr<components::Components> list = std::make_shared<components::Components>();
  std::shared_ptr<remote::Remote> remote;

  explicit Fixture(std::optional<std::string> base = std::nullopt) {
    platform::AppConfig config;
    config.identifier = kIdentifier;
    app = std::make_unique<platform::memory::MemoryApp>(dir.path(), config);
    app->manage(list);
    remote = remote::Remote::create(*app, base.value_or(service.base()), "");
    app->manage(remote);
  }

  // Holds a plain pointer to the client, so the result must not outlive the fixture.
  components::Service svc() const { return {remote->base(), &remote->client()}; }
  fs::path root() const { return dir.path() / "user-config" / kIdentifier / "components" / "kiv"; }
  fs::path current() const { return root() / "current"; }

  // Publishes `package` as the newest build at /files/kiv.zip.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> digest = {}) {
    core::Json build = core::Json::object();
    build["version"] = version;
    build["size"] = package.size();
    // A given `digest` replaces the real one, which makes an intact package look damaged.
    build["sha256"] = digest.value_or(sha256_hex(package));
    build["url"] = "/files/kiv.zip";
    service.answer("/api/components/kiv", test_support::Answer(200, {}, core::compact(build)));
    service.answer("/files/kiv.zip", test_support::Answer(200, {}, package));
  }

  // Installs a package straight into "current".
  void install_directly(const std::string& meta) {
    // No runtime is written, so `unpack` would refuse this same content as a package.
    write(current() / "component.json", meta);
    write(current() / "launcher" / "index.html", "<!doctype html><title>KIV</title>");
  }
};

}  // namespace component_test
