// Installing the editor component against fetching, checking and unpacking
// the same package with the usual command-line tools.
//
// Serves a 96 MiB package (one large incompressible runtime file plus the
// required files) from a loopback server, then alternately installs it with
// the program's own installer (download streamed to disk and hashed in the
// same pass, then unpacked and swapped in) and with `curl -o`, `sha256sum`
// and `unzip -q` run one after another, three times each. Prints the best
// times and their ratio (goal: <= 1.0x).
#include <httplib.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "editor/component_install.hpp"
#include "editor/components.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 96u << 20;

std::string build_package(const fs::path& file) {
  std::mt19937_64 rng(7);
  std::string blob;
  blob.reserve(kSize);
  while (blob.size() < kSize) {
    std::uint64_t v = rng();
    blob.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  const std::string meta = R"({"id":"kiv","version":"1.0.0","target":"x86_64-unknown-linux-gnu"})";
  const std::string cli = "console.log('kiv')\n", page = "<!doctype html>";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return {};
  auto add = [&](const char* name, const std::string& bytes) {
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_int64_t index = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
    if (index >= 0) zip_set_file_compression(za, index, ZIP_CM_STORE, 0);
  };
  add("component.json", meta);
  add("runtime/editor-core/src/cli.ts", cli);
  add("launcher/index.html", page);
  add("bin/bun", blob);
  if (zip_close(za) != 0) return {};
  return *core::read_file(file);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("zephrin-bench-component-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("building a package of %zu MiB...\n", kSize >> 20);
  std::string package = build_package(dir / "package.zip");
  if (package.empty()) {
    std::fprintf(stderr, "could not build the package\n");
    return 1;
  }
  std::string digest;
  {
    FILE* p = ::popen(("sha256sum " + (dir / "package.zip").string()).c_str(), "r");
    char line[256] = {};
    if (p && std::fgets(line, sizeof line, p)) digest.assign(line, 64);
    if (p) ::pclose(p);
  }

  httplib::Server server;
  server.Get("/api/components/kiv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.0.0","size":)" + std::to_string(package.size()) + R"(,"sha256":")" + digest +
                        R"(","url":"/kiv.zip"})",
                    "application/json");
  });
  server.Get("/kiv.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/zip");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  platform::AppConfig config;
  config.identifier = "dev.zephrin.bench";
  platform::memory::MemoryApp app(dir / "app", config);
  app.manage(std::make_shared<components::Components>());
  auto remote = remote::Remote::create(app, base, "");
  components::Service service{remote->base(), &remote->client()};

  double best_own = 1e9, best_tools = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    core::Result<std::string> installed = components::install_command(app, service, "kiv");
    double own = seconds_since(start);
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
      return 1;
    }

    fs::path out = dir / "tools";
    core::remove_quietly(out);
    fs::create_directories(out);
    std::string command = "curl -s -o '" + (out / "kiv.zip").string() + "' " + base + "/kiv.zip && sha256sum '" +
                          (out / "kiv.zip").string() + "' >/dev/null && unzip -q '" + (out / "kiv.zip").string() +
                          "' -d '" + (out / "current").string() + "'";
    start = Clock::now();
    int status = std::system(command.c_str());
    double tools = seconds_since(start);
    if (status != 0) {
      std::fprintf(stderr, "curl, sha256sum or unzip failed (%d)\n", status);
      return 1;
    }
    best_own = std::min(best_own, own);
    best_tools = std::min(best_tools, tools);
    std::printf("round %d: install %.3f s, curl + sha256sum + unzip %.3f s\n", round + 1, own, tools);
  }
  std::printf("install / (curl + sha256sum + unzip -q): %.2fx (goal <= 1.00x)\n", best_own / best_tools);

  server.stop();
  serving.join();
  core::remove_quietly(dir);
  return 0;
}
