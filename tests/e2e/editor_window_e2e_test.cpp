// An editor window as a user meets it: its page keeps running at full rate
// while the window is hidden.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_harness.hpp"

namespace e2e {
namespace {

// Ticks per millisecond between the first and the last of the samples taken
// while the page was (or was not) hidden; none when they span less than
// `span` milliseconds.
std::optional<double> rate(const std::vector<core::Json>& samples, bool hidden, double span) {
  std::vector<const core::Json*> kept;
  for (const auto& s : samples) {
    if (s.value("hidden", !hidden) == hidden) kept.push_back(&s);
  }
  if (kept.size() < 2) return std::nullopt;
  double from = (*kept.front())["at"].get<double>(), to = (*kept.back())["at"].get<double>();
  if (to - from < span) return std::nullopt;
  return ((*kept.back())["ticks"].get<double>() - (*kept.front())["ticks"].get<double>()) / (to - from);
}

TEST(EditorWindowE2e, HiddenEditorWindowKeepsItsTimerRate) {
  fs::path bun = source_dir() / "node_modules/@oven/bun-linux-x64/bin/bun";
  if (!fs::exists(bun)) GTEST_SKIP() << "Bun is not installed at " << bun;
  ReportService service;
  test_support::TempDir temp;
  fs::path config = temp.path() / "config";
  install_fixture_editor(config, bun);

  // The editor page counts the ticks of a 5 ms timer and reports them, with
  // its own clock and whether it is hidden, four times a second.
  fs::path game = temp.path() / "games" / "demo";
  write_file(game / ".kiv-trusted", "yes");
  write_file(game / "editor.js",
      "var ticks = 0;\n"
      "setInterval(function () { ticks++; }, 5);\n"
      "setInterval(function () {\n"
      "  fetch('" + service.base() + "/report', {method: 'POST', body: JSON.stringify({name: 'ticks', value:\n"
      "    {ticks: ticks, at: performance.now(), hidden: document.visibilityState === 'hidden'}})});\n"
      "}, 250);\n");
  write_file(config / ZEPHRIN_IDENTIFIER / "recent.json",
      R"([{"dir":")" + game.string() + R"(","name":"Demo","opened":1}])");

  AppOptions options;
  options.start_path = "kiv-open.html?report=" + service.base();
  options.env["XDG_CONFIG_HOME"] = config.string();
  options.env["SHELL"] = "/bin/sh";
  RunningApp app(service, options);

  auto until = std::chrono::steady_clock::now() + 40s;
  std::optional<double> shown;
  while (!shown && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    shown = rate(service.all("ticks"), false, 1000);
  }
  ASSERT_TRUE(shown) << app.log();
  ASSERT_TRUE(app.unmap_window("demo · KIV")) << app.log();

  std::optional<double> hidden;
  until = std::chrono::steady_clock::now() + 15s;
  while (!hidden && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    hidden = rate(service.all("ticks"), true, 2000);
  }
  ASSERT_TRUE(hidden) << "the page never reported itself hidden\n" << app.log();
  // Throttled, a hidden page's timer fires about once a second; the margin
  // leaves room for a busy machine.
  EXPECT_GT(*hidden, *shown / 8) << "shown " << *shown * 1000 << "/s, hidden " << *hidden * 1000 << "/s";
}

}  // namespace
}  // namespace e2e
