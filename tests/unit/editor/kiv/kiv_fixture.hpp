#pragma once
// An editor component folder for tests: the fixture runtime, the real Bun
// from npm and a scripted stand-in for the product's tool, with the plugin
// set up on the in-memory shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "editor/kiv/plugin.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/temp_dir.hpp"

namespace kiv_test {

namespace fs = std::filesystem;

inline fs::path bun_binary() {
  return fs::path(ZEPHRIN_SOURCE_DIR) / "node_modules" / "@oven" / "bun-linux-x64" / "bin" / "bun";
}
inline fs::path fixture_runtime() { return fs::path(ZEPHRIN_SOURCE_DIR) / "tests" / "fixtures" / "kiv-runtime"; }

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to `limit` for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct KivTest : ::testing::Test {
  // `with_bun`: link the real Bun into the component (tests that start the
  // fixture runtime); the runtime folder is linked either way.
  void SetUp() override {
    ::unsetenv("KIV_RUNTIME_DIR");
    component = temp.path() / "component";
    fs::create_directories(component / "bin");
    fs::create_directory_symlink(fixture_runtime(), component / "runtime");
    games = temp.path() / "games";
    fs::create_directories(games);
  }

  // Links Bun in; false (and the test is skipped) when it is not installed.
  bool with_bun() {
    if (!fs::exists(bun_binary())) return false;
    fs::create_symlink(bun_binary(), component / "bin" / "bun");
    return true;
  }

  void setup_plugin(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    kiv::Options options;
    options.start_limit = limit;
    options.shell_path = "/usr/local/bin:/usr/bin:/bin";
    kiv::setup(app, kiv::Install{component}, options);
  }

  // A game folder, trusted unless said otherwise.
  fs::path game(const std::string& name, bool trusted = true, const std::string& fixture = "") {
    fs::path dir = games / name;
    fs::create_directories(dir);
    if (trusted) write_file(dir / ".kiv-trusted", "yes");
    if (!fixture.empty()) write_file(dir / "kiv-fixture.json", fixture);
    return dir;
  }

  std::shared_ptr<kiv::State> state() { return app.state<kiv::State>(); }

  void TearDown() override {
    // Every server still owned is stopped before the folders go away.
    kiv::stop_all(app);
  }

  test_support::TempDir temp;
  fs::path component, games;
  platform::memory::MemoryApp app{temp.path() / "app"};
};

#define REQUIRE_BUN()                                                                          \
  if (!with_bun()) GTEST_SKIP() << "Bun is not installed at " << kiv_test::bun_binary()        \
                                << " (scripts/install-deps.sh installs it with npm)"

}  // namespace kiv_test
