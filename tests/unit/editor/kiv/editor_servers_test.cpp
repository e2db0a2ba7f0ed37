// The editor plugin against the fixture runtime under the real Bun.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <thread>

#include "core/url.hpp"
#include "editor/kiv/editor_window.hpp"
#include "editor/kiv/launcher_commands.hpp"
#include "editor/kiv/recent.hpp"
#include "editor/kiv/server.hpp"
#include "editor/kiv/window_label.hpp"
#include "kiv_fixture.hpp"

namespace {

using kiv_test::eventually;
using kiv_test::process_alive;
using kiv_test::read_text;
using kiv_test::write_file;

struct EditorServerTest : kiv_test::KivTest {
  pid_t server_pid(const std::string& label) {
    std::lock_guard lock(state()->servers_mutex);
    auto it = state()->servers.find(label);
    return it == state()->servers.end() ? -1 : it->second->pid();
  }
};

TEST_F(EditorServerTest, OpensTheFolderInAWindowOnTheServersPage) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("demo").string();
  write_file(games / "demo" / "package.json", R"({"name":"Demo Quest"})");
  ASSERT_TRUE(kiv::open(app, dir).ok());

  std::string label = kiv::window_label(dir);
  auto w = app.window(label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->window_spec.title, "Demo Quest \xc2\xb7 KIV");
  EXPECT_EQ(w->window_spec.width, 1440);
  EXPECT_EQ(w->window_spec.height, 900);
  EXPECT_EQ(w->window_spec.min_size, std::make_pair(900, 600));
  auto url = core::Url::parse(w->window_spec.url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_TRUE(w->window_spec.navigation(w->window_spec.url));
  ASSERT_TRUE(w->window_spec.allows_navigation);
  EXPECT_TRUE(w->window_spec.allows_navigation(w->window_spec.url));
  EXPECT_FALSE(w->window_spec.allows_navigation("https://example.com/"));
  // The page keeps running at full rate while the window is hidden.
  EXPECT_FALSE(w->window_spec.background_throttling);
  EXPECT_GT(server_pid(label), 0);
  EXPECT_EQ(state()->roots[label], std::filesystem::canonical(dir));
  auto recent = kiv::read_recent(app);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].dir, dir);
  EXPECT_EQ(recent[0].name, "Demo Quest");

  // A second open only brings the window forward: no new server, the
  // recent list keeps its time.
  pid_t first = server_pid(label);
  ASSERT_TRUE(app.minimize(label).ok());
  ASSERT_TRUE(kiv::open(app, dir).ok());
  EXPECT_EQ(app.window_labels().size(), 1u);
  EXPECT_FALSE(app.window(label)->minimized);
  EXPECT_TRUE(app.window(label)->focused);
  EXPECT_EQ(server_pid(label), first);
  EXPECT_EQ(kiv::read_recent(app), recent);
}

TEST_F(EditorServerTest, ClosingTheWindowStopsItsServer) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("closing").string();
  ASSERT_TRUE(kiv::open(app, dir).ok());
  std::string label = kiv::window_label(dir);
  pid_t pid = server_pid(label);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(app.destroy_window(label).ok());
  EXPECT_EQ(server_pid(label), -1);
  EXPECT_FALSE(state()->roots.count(label));
  // SIGTERM ends the fixture at once; the budget is 50 polls of 100 ms.
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, std::chrono::milliseconds(6000)));
  EXPECT_FALSE(std::filesystem::exists(games / "closing" / ".kiv-running"));
}

TEST_F(EditorServerTest, AServerThatIgnoresSigtermIsKilled) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("stubborn", true, R"({"mode":"ignore-term"})").string();
  auto start = kiv::start_server(app, dir);
  ASSERT_TRUE(start.ok()) << start.error();
  auto& started = std::get<kiv::Started>(*start);
  pid_t pid = started.process->pid();
  auto t0 = std::chrono::steady_clock::now();
  kiv::stop(std::move(started.process), true);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(process_alive(pid));
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

TEST_F(EditorServerTest, ExitStopsEveryServerAndWaits) {
  REQUIRE_BUN();
  setup_plugin();
  std::vector<pid_t> pids;
  for (const char* name : {"one", "two", "three"}) {
    auto dir = game(name).string();
    ASSERT_TRUE(kiv::open(app, dir).ok());
    pids.push_back(server_pid(kiv::window_label(dir)));
  }
  app.exit(0);
  EXPECT_TRUE(state()->servers.empty());
  for (pid_t pid : pids) EXPECT_FALSE(process_alive(pid)) << pid;  // reaped before exit returned
}

// A window closed just before the application exits: its server is still
// being stopped in the background, and the exit waits for that stop, so a
// server that ignores SIGTERM is killed rather than left running.
TEST_F(EditorServerTest, ExitWaitsForStopsStillInProgress) {
  REQUIRE_BUN();
  setup_plugin();
  platform::WindowSpec main;  // keeps the application running when the editor window goes
  main.label = "main";
  ASSERT_TRUE(app.create_window(main).ok());
  auto dir = game("closed-late", true, R"({"mode":"ignore-term"})").string();
  ASSERT_TRUE(kiv::open(app, dir).ok());
  std::string label = kiv::window_label(dir);
  pid_t pid = server_pid(label);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(app.destroy_window(label).ok());
  EXPECT_TRUE(process_alive(pid));  // SIGTERM is ignored; the stop polls
  app.exit(0);
  EXPECT_FALSE(process_alive(pid));  // killed and reaped before exit returned
}

// Ended or a zombie waiting to be reaped: in either case nothing runs.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto paren = text.rfind(") ");
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A server that has not announced itself yet belongs to no window, but the
// application started it: the exit stops it as well, one that ignores
// SIGTERM included, and the start ends with it.
TEST_F(EditorServerTest, ExitStopsServersStillStarting) {
  REQUIRE_BUN();
  setup_plugin(std::chrono::milliseconds(20000));
  struct Case {
    const char* name;
    const char* fixture;
  };
  std::vector<Case> cases = {{"starting", R"({"mode":"silent"})"}, {"starting-stubborn", R"({"mode":"silent-stubborn"})"}};
  std::vector<std::thread> starts;
  std::vector<std::optional<core::Result<kiv::ServerStart>>> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto dir = game(cases[i].name, true, cases[i].fixture).string();
    starts.emplace_back([this, dir, &results, i] { results[i] = kiv::start_server(app, dir); });
  }
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    std::filesystem::path pid_file = games / c.name / ".kiv-pid";
    ASSERT_TRUE(eventually([&] { return !read_text(pid_file).empty(); }, std::chrono::seconds(20))) << c.name;
    pids.push_back(std::stoi(read_text(pid_file)));
  }
  auto t0 = std::chrono::steady_clock::now();
  app.exit(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return ended(pids[i]); }, std::chrono::seconds(2))) << cases[i].name;
  }
  for (auto& t : starts) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(results[i]);
    EXPECT_FALSE(results[i]->ok()) << cases[i].name;
  }

  // Once the application is ending no server starts any more.
  auto late = kiv::start_server(app, game("late", true, R"({"mode":"silent"})").string());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(games / "late" / ".kiv-pid"));
}

TEST_F(EditorServerTest, UntrustedFolderIsTrustedWhenTheUserAgrees) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("fresh", false).string();
  app.dialogs_.confirm_answer = true;
  ASSERT_TRUE(kiv::open(app, dir).ok());
  ASSERT_GE(app.dialogs_.asked.size(), 2u);
  EXPECT_EQ(app.dialogs_.asked[0], "Trust this game folder?");
  EXPECT_EQ(app.dialogs_.asked[1],
            "Opening this game runs its kiv.addon.ts and game code on this computer, the same as running its dev "
            "server.\n\n" + dir);
  EXPECT_TRUE(std::filesystem::exists(games / "fresh" / ".kiv-trusted"));
  EXPECT_TRUE(app.has_window(kiv::window_label(dir)));
}

TEST_F(EditorServerTest, DecliningTrustOpensAndRecordsNothing) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("declined", false).string();
  app.dialogs_.confirm_answer = false;
  ASSERT_TRUE(kiv::open(app, dir).ok());
  EXPECT_TRUE(app.window_labels().empty());
  EXPECT_TRUE(kiv::read_recent(app).empty());
  EXPECT_FALSE(std::filesystem::exists(games / "declined" / ".kiv-trusted"));
}

TEST_F(EditorServerTest, FailedTrustIsReportedWithoutASecondStart) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("untrustable", false, R"({"untrustable":true})").string();
  auto r = kiv::open(app, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not trust the folder.");
  EXPECT_TRUE(app.window_labels().empty());
}

TEST_F(EditorServerTest, StartFailuresCarryTheServersLines) {
  REQUIRE_BUN();
  setup_plugin(std::chrono::milliseconds(1500));
  auto failing = kiv::open(app, game("broken", true, R"({"mode":"fail"})").string());
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), "Loading kiv.addon.ts\nSyntaxError: Unexpected token");

  auto silent = kiv::start_server(app, game("silent", true, R"({"mode":"silent"})").string());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "KIV did not start within 1s.\nLoading kiv.addon.ts");
  EXPECT_TRUE(app.window_labels().empty());
}

// A line that is not UTF-8 ends the reading of the error output. An attached
// runtime then lives as long as its standard input: the start closes it and
// waits for the exit, never past the start's limit.
TEST_F(EditorServerTest, AnUnreadableLineEndsTheStartWithoutHanging) {
  REQUIRE_BUN();
  setup_plugin(std::chrono::milliseconds(20000));
  auto exits = kiv::start_server(app, game("garbled", true, R"({"mode":"bad-line"})").string());
  ASSERT_FALSE(exits.ok());
  EXPECT_EQ(exits.error(), "Loading kiv.addon.ts");
  EXPECT_FALSE(process_alive(std::stoi(read_text(games / "garbled" / ".kiv-pid"))));  // exited and reaped
}

TEST_F(EditorServerTest, AnUnreadableLineKeepsTheStartLimit) {
  REQUIRE_BUN();
  setup_plugin(std::chrono::milliseconds(1500));
  auto stays = kiv::start_server(app, game("garbled-stays", true, R"({"mode":"bad-line-stay"})").string());
  ASSERT_FALSE(stays.ok());
  EXPECT_EQ(stays.error(), "KIV did not start within 1s.\nLoading kiv.addon.ts");
  // Stopped in the background like any start that ran out of time.
  kiv::wait_for_stops();
  pid_t pid = std::stoi(read_text(games / "garbled-stays" / ".kiv-pid"));
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(EditorServerTest, NoiseBeforeTheAnnouncementIsSkipped) {
  REQUIRE_BUN();
  setup_plugin();
  auto start = kiv::start_server(app, game("noisy", true, R"({"mode":"noise"})").string());
  ASSERT_TRUE(start.ok()) << start.error();
  auto& s = std::get<kiv::Started>(*start);
  EXPECT_EQ(s.name, "noisy");
  EXPECT_EQ(s.url.rfind("http://127.0.0.1:", 0), 0u);
  kiv::stop(std::move(s.process), true);
}

TEST_F(EditorServerTest, AServerRunningElsewhereGetsAWindowButIsNotOwned) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("shared").string();
  ASSERT_TRUE(kiv::open(app, dir).ok());
  std::string url = app.window(kiv::window_label(dir))->window_spec.url;

  // The same folder through another text: another window on the same server.
  std::string other = dir + "/";
  ASSERT_TRUE(kiv::open(app, other).ok());
  auto w = app.window(kiv::window_label(other));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->window_spec.url, url);
  EXPECT_EQ(w->window_spec.title, "shared \xc2\xb7 KIV");
  EXPECT_EQ(server_pid(kiv::window_label(other)), -1);
  EXPECT_EQ(state()->roots[kiv::window_label(other)], std::filesystem::canonical(dir));
  // Closing it leaves the running server alone.
  pid_t owner = server_pid(kiv::window_label(dir));
  ASSERT_TRUE(app.destroy_window(kiv::window_label(other)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(process_alive(owner));
}

TEST_F(EditorServerTest, RuntimeCommandLineAndEnvironment) {
  REQUIRE_BUN();
  write_file(component / "bin" / "zephrin", "#!/bin/sh\n", true);
  setup_plugin();
  auto dir = game("env", true, R"({"record_env":true,"mode":"fail"})").string();
  (void)kiv::open(app, dir);
  auto env = core::parse_strict(read_text(games / "env" / "env.json"));
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["PATH"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ((*env)["NO_COLOR"], "1");
  EXPECT_EQ((*env)["KIV_ZEPHRIN_BIN"], (component / "bin" / "zephrin").string());
  EXPECT_EQ(std::filesystem::canonical(std::string((*env)["cwd"])), std::filesystem::canonical(kiv_test::fixture_runtime()));

  // Without the tool, KIV_ZEPHRIN_BIN is not passed.
  std::filesystem::remove(component / "bin" / "zephrin");
  (void)kiv::open(app, dir);
  env = core::parse_strict(read_text(games / "env" / "env.json"));
  ASSERT_TRUE(env);
  EXPECT_TRUE((*env)["KIV_ZEPHRIN_BIN"].is_null());
}

TEST_F(EditorServerTest, MissingRuntimeOrBun) {
  setup_plugin();
  // No Bun linked in.
  auto r = kiv::open(app, game("x").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "KIV's Bun is missing at " + (component / "bin" / "bun").string() + ".");

  ::setenv("KIV_RUNTIME_DIR", (temp.path() / "elsewhere").c_str(), 1);
  r = kiv::open(app, game("x").string());
  ::unsetenv("KIV_RUNTIME_DIR");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The KIV runtime is missing from " + (temp.path() / "elsewhere").string() + ".");

  // Set but empty: the runtime is looked up relative to the working folder.
  ::setenv("KIV_RUNTIME_DIR", "", 1);
  auto paths = state()->install.paths(app);
  ::unsetenv("KIV_RUNTIME_DIR");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->runtime_dir, std::filesystem::path());
  EXPECT_EQ(paths->bun, component / "bin" / "bun");
}

}  // namespace
