// The editor plugin in the real application: the launcher window lists and
// opens a recent game, whose editor page (from the fixture runtime under
// Bun) reports job progress and is refused the launcher's commands.
#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"

namespace e2e {
namespace {

// Prepares a config folder with the fixture editor and one recent game, then starts the
// application on a page that opens that game. The game's editor.js runs in the editor window,
// calls two plugin commands and posts each outcome to the report service, where the test waits for
// them in the same order. Reporting job progress must succeed, while listing recent games must be
// refused there.
TEST(KivE2e, LauncherOpensARecentGameWhosePageUsesTheBridge) {
  fs::path bun = source_dir() / "node_modules/@oven/bun-linux-x64/bin/bun";
  if (!fs::exists(bun)) GTEST_SKIP() << "Bun is not installed at " << bun;
  ReportService service;
  test_support::TempDir temp;
  fs::path config = temp.path() / "config";
  install_fixture_editor(config, bun);

  fs::path game = temp.path() / "games" / "demo";
  write_file(game / ".kiv-trusted", "yes");
  // outcome() turns a rejected call into an ordinary value, so the refusal arrives as a report and
  // does not break the chain. Each step waits for the one before, so job_progress is posted before
  // recent is asked for.
  write_file(game / "editor.js",
      "var report = '" + service.base() + "/report';\n"
      "function send(name, value) {\n"
      "  return fetch(report, {method: 'POST', body: JSON.stringify({name: name, value: value})});\n"
      "}\n"
      "function outcome(p) {\n"
      "  return p.then(function (v) { return {ok: true, value: v}; },\n"
      "                function (e) { return {ok: false, error: String(e)}; });\n"
      "}\n"
      "outcome(__ZEPHRIN__.invoke('plugin:kiv|job_progress', {running: true, fraction: 0.4, failed: false}))\n"
      "  .then(function (o) { return send('job_progress', o); })\n"
      "  .then(function () { return outcome(__ZEPHRIN__.invoke('plugin:kiv|recent')); })\n"
      "  .then(function (o) { return send('recent', o); });\n");
  // Written before the application starts, so the game is already listed when the page opens it.
  write_file(config / ZEPHRIN_IDENTIFIER / "recent.json",
      R"([{"dir":")" + game.string() + R"(","name":"Demo","opened":1}])");

  AppOptions options;
  options.start_path = "kiv-open.html?report=" + service.base();
  options.env["XDG_CONFIG_HOME"] = config.string();
  options.env["SHELL"] = "/bin/sh";
  RunningApp app(service, options);

  auto opened = service.wait("kiv_open");
  ASSERT_TRUE(opened) << app.log();
  EXPECT_EQ((*opened)["ok"], true) << opened->dump();

  // The longer limit leaves time for the runtime to start and the editor page to load.
  auto progress = service.wait("job_progress", std::chrono::seconds(40));
  ASSERT_TRUE(progress) << app.log();
  EXPECT_EQ(core::compact(*progress), R"({"ok":true,"value":null})");
  auto refused = service.wait("recent");
  ASSERT_TRUE(refused) << app.log();
  EXPECT_EQ((*refused)["ok"], false);
  // Checks the text too, since ok would also be false if the command had failed for another
  // reason.
  EXPECT_NE(std::string((*refused)["error"]).find("Command plugin:kiv|recent not allowed by ACL"), std::string::npos)
      << refused->dump();
  // The log shows the folder's name, demo, not the listed name Demo. The pattern stops before the
  // port, which is not fixed here.
  EXPECT_NE(app.log().find("[kiv] KIV: demo (dev) at http://127.0.0.1:"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace e2e
