// The end of the real application while editor runtimes run: whether it is
// ended by a signal or by closing its windows while a server is starting,
// nothing that it started is left running. The fixture runtime here ignores
// its standard input, so only a stop of the application's own ends it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_harness.hpp"

namespace e2e {
namespace {

// The processes of the group `group` that still run (zombies do not).
std::vector<std::string> running_in(pid_t group) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto paren = stat.rfind(") ");
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    if (::getpgid(std::stoi(name)) != group) continue;
    std::string command = read_text(entry.path() / "cmdline");
    for (auto& c : command) {
      if (c == '\0') c = ' ';
    }
    out.push_back(name + ": " + command);
  }
  return out;
}

bool still_running(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An editor component with the fixture runtime and Bun, and game folders
// listed as recent games, each with its fixture mode; the launcher opens
// every one of them.
struct EditorExit : ::testing::Test {
  void SetUp() override {
    bun = source_dir() / "node_modules/@oven/bun-linux-x64/bin/bun";
    if (!fs::exists(bun)) GTEST_SKIP() << "Bun is not installed at " << bun;
    config = temp.path() / "config";
    install_fixture_editor(config, bun);
  }

  fs::path game(const std::string& name, const std::string& mode) {
    fs::path dir = temp.path() / "games" / name;
    write_file(dir / ".kiv-trusted", "yes");
    write_file(dir / "kiv-fixture.json", R"({"mode":")" + mode + R"("})");
    recent += std::string(recent.empty() ? "" : ",") + R"({"dir":")" + dir.string() + R"(","name":")" + name +
              R"(","opened":1})";
    return dir;
  }

  AppOptions options() {
    write_file(config / ZEPHRIN_IDENTIFIER / "recent.json", "[" + recent + "]");
    AppOptions o;
    o.start_path = "kiv-open.html?report=" + service.base();
    o.env["XDG_CONFIG_HOME"] = config.string();
    o.env["SHELL"] = "/bin/sh";
    return o;
  }

  // The runtime's process id, once it has written it.
  std::optional<pid_t> runtime_of(const fs::path& dir, std::chrono::milliseconds limit = 40s) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      std::string text = read_text(dir / ".kiv-pid");
      if (!text.empty()) return std::stoi(text);
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Waits for the application to end, then up to 10 s for everything it
  // started; what still runs after that.
  std::vector<std::string> left_after_exit(RunningApp& app, const std::vector<pid_t>& runtimes) {
    EXPECT_TRUE(app.wait_exit(30s)) << "the application did not end\n" << app.log();
    std::vector<std::string> left;
    auto until = std::chrono::steady_clock::now() + 10s;
    do {
      left = running_in(app.process_group());
      for (pid_t pid : runtimes) {
        if (still_running(pid)) left.push_back(std::to_string(pid) + ": an editor runtime");
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return left;
  }

  void TearDown() override {
    // Nothing a failed test leaves behind outlives it.
    for (pid_t pid : runtimes) ::kill(pid, SIGKILL);
  }

  fs::path bun, config;
  std::string recent;
  std::vector<pid_t> runtimes;
  ReportService service;
  test_support::TempDir temp;
};

TEST_F(EditorExit, SigtermStopsEveryEditorRuntime) {
  fs::path one = game("one", "ignore-stdin"), two = game("two", "ignore-stdin");
  RunningApp app(service, options());
  for (const auto& dir : {one, two}) {
    auto pid = runtime_of(dir);
    ASSERT_TRUE(pid) << app.log();
    runtimes.push_back(*pid);
  }
  // Both servers are owned by their windows.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (app.window_titles().size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  auto pid = app.app_process();
  ASSERT_TRUE(pid) << app.log();
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  auto left = left_after_exit(app, runtimes);
  EXPECT_TRUE(left.empty()) << joined(left) << app.log();
}

TEST_F(EditorExit, ClosingEveryWindowDuringAStartStopsTheStartingRuntime) {
  fs::path slow = game("slow", "silent");
  RunningApp app(service, options());
  auto runtime = runtime_of(slow);
  ASSERT_TRUE(runtime) << app.log();
  runtimes.push_back(*runtime);
  for (const char* title : {"Zephrin", "KIV"}) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!app.close_window(title) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
  }
  auto left = left_after_exit(app, runtimes);
  EXPECT_TRUE(left.empty()) << joined(left) << app.log();
}

}  // namespace
}  // namespace e2e
