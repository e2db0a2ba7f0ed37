// Installing the editor component against fetching, checking and unpacking
// the same package with the usual command-line tools.
//
// Serves a 96 MiB package (one large incompressible runtime file plus the
// required files) from a loopback server, then installs it with the
// program's own installer (download streamed to disk and hashed in the same
// pass, then unpacked and swapped in) and with
// `curl | tee >(openssl dgst -sha256) > file` then `bsdtar -xf`, as the
// downloads benchmark does: one untimed run of each, then alternating runs
// (BENCH_ROUNDS, default 5), neither side always first, each after the
// write-back of the runs before it and with nothing installed. Prints the
// medians and their ratio (goal: at most 1.0).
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
#include "runs.hpp"

namespace fs = std::filesystem;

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

  const fs::path installed = components::component_root(app, "kiv");
  const fs::path tools = dir / "tools";
  auto before = [&] {
    core::remove_quietly(installed);
    core::remove_quietly(tools);
    fs::create_directories(tools);
    bench::settle(dir);
  };
  auto own = [&] {
    core::Result<std::string> done = components::install_command(app, service, "kiv");
    if (!done) {
      std::fprintf(stderr, "install failed: %s\n", done.error().c_str());
      std::exit(1);
    }
  };
  // bash for the process substitution: the digest may still be running while
  // bsdtar starts.
  const fs::path file = tools / "kiv.zip";
  const std::string command = "bash -c \"curl -s '" + base + "/kiv.zip' | tee >(openssl dgst -sha256 > '" +
                              (tools / "sha256").string() + "') > '" + file.string() + "' && bsdtar -xf '" +
                              file.string() + "' -C '" + tools.string() + "' && rm -f '" + file.string() + "'\"";
  auto command_line = [&] {
    if (int status = std::system(command.c_str()); status != 0) {
      std::fprintf(stderr, "curl, openssl or bsdtar failed (%d)\n", status);
      std::exit(1);
    }
  };
  const int rounds = bench::rounds_from_env(5);
  bench::Medians m = bench::alternate(rounds, before, own, command_line);
  std::printf("install of a %zu MiB package: %.3f s; curl | tee >(openssl dgst -sha256) > file, then bsdtar -xf: "
              "%.3f s; time ratio %.2f (medians of %d alternating runs; %s)\n",
              kSize >> 20, m.product, m.reference, m.ratio(), rounds, bench::goal_at_most(m.ratio(), 1.0).c_str());
  before();

  server.stop();
  serving.join();
  core::remove_quietly(dir);
  return 0;
}
