// The launcher's commands, called as pages call them: through the page
// bridge and the command gate.
#include <gtest/gtest.h>

#include "commands/bridge.hpp"
#include "context/app_context.hpp"
#include "editor/kiv/editor_window.hpp"
#include "editor/kiv/launcher_commands.hpp"
#include "editor/kiv/recent.hpp"
#include "editor/kiv/window_label.hpp"
#include "kiv_fixture.hpp"

namespace {

using core::Json;
using kiv_test::write_file;

// The scheme is one of the two names the bridge is built with in SetUp. Calls that use this
// address count as coming from the launcher's own page.
const char* kLauncherUrl = "kiv-launcher://localhost/";

// A call takes the path a page's call takes: app.call hands it to the handler set in SetUp, the
// bridge puts it to the gate, and kiv::dispatch_command runs what is admitted. A test can
// therefore fail a command at the gate, at its arguments or in its body, and the error text tells
// which.
struct LauncherTest : kiv_test::KivTest {
  void SetUp() override {
    KivTest::SetUp();
    // The context comes first because the bridge is built from its gate.
    context = std::make_unique<context::AppContext>(context::build_context({}));
    bridge = std::make_unique<bridge::Bridge>(app, context->gate,
                                              std::vector<std::string>{"zephrin", "kiv-launcher"}, dispatcher);
    bridge->add_plugin("kiv", kiv::dispatch_command);
    app.set_call_handler([this](platform::Call c) { bridge->handle(std::move(c)); });
    // This is the one window that later tests count when they expect window_labels() to hold a
    // single entry.
    platform::WindowSpec launcher;
    launcher.label = "kiv-launcher";
    ASSERT_TRUE(app.create_window(launcher).ok());
  }
  // Calls a command as the launcher window and waits for its answer. The result is handed back
  // unchecked, so tests can look at refusals as well as values.
  core::Result<Json> launcher(const std::string& command, Json args = Json::object()) {
    return app.call("kiv-launcher", kLauncherUrl, "plugin:kiv|" + command, std::move(args)).get();
  }

  // Members are destroyed in reverse order, so the bridge goes before the dispatcher and the
  // context whose gate it was built with.
  std::unique_ptr<context::AppContext> context;
  dispatch::Dispatcher dispatcher;
  std::unique_ptr<bridge::Bridge> bridge;
};

TEST_F(LauncherTest, GrantsFollowTheWindowAndOrigin) {
  setup_plugin();
  struct Case {
    const char* label;
    const char* url;
    const char* command;
    const char* error;  // null: admitted
  };
  const Case cases[] = {
      {"kiv-launcher", kLauncherUrl, "recent", nullptr},
      {"kiv-launcher", kLauncherUrl, "new_game", "Command plugin:kiv|new_game not allowed by ACL"},
      {"kiv-launcher", kLauncherUrl, "job_progress", "Command plugin:kiv|job_progress not allowed by ACL"},
      {"game-f1e9e0b91720f74f", "http://127.0.0.1:4173/", "recent", "Command plugin:kiv|recent not allowed by ACL"},
      {"game-f1e9e0b91720f74f", "http://127.0.0.1:4173/", "reveal_output", "This window shows no game"},
      {"game-f1e9e0b91720f74f", "https://example.com/", "reveal_output",
       "Command plugin:kiv|reveal_output not allowed by ACL"},
      {"main", "zephrin://localhost/", "recent", "Command plugin:kiv|recent not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // Every case sends the same arguments. `path` matters to reveal_output, and `recent` succeeds
    // with the extra key present.
    auto r = app.call(c.label, c.url, std::string("plugin:kiv|") + c.command, Json{{"path", ""}}).get();
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.label << " " << c.command << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.label << " " << c.command;
      EXPECT_EQ(r.error(), c.error) << c.label << " " << c.command;
    }
  }
}

TEST_F(LauncherTest, ArgumentErrorsUseTheShellsText) {
  setup_plugin();
  auto r = launcher("forget", Json{{"dir", 3}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid args `dir` for command `forget`: invalid type: integer `3`, expected a string");
  // With no arguments the key is missing, which has its own text, unlike the value of the wrong
  // type above.
  r = launcher("open_recent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid args `dir` for command `open_recent`: command open_recent missing required key dir");
}

TEST_F(LauncherTest, OpenRecentNeedsAnExistingFolder) {
  setup_plugin();
  write_file(games / "file.txt", "x");
  // This folder makes the third name below a real test: cut at its NUL, it would lead here. The
  // length 11 counts the NUL and the ten characters of "/elsewhere"; without it the literal would
  // end at the NUL and add nothing.
  std::filesystem::create_directories(games / "real");
  // A NUL ends the name for the system, so the text names no folder even
  // where the part before it is one.
  for (std::string dir : {(games / "deleted").string(), (games / "file.txt").string(),
                          (games / "real").string() + std::string("\0/elsewhere", 11)}) {
    auto r = launcher("open_recent", Json{{"dir", dir}});
    ASSERT_FALSE(r.ok());
    // Both sides are compared by length, so the message must repeat the whole text, NUL included.
    EXPECT_EQ(r.error(), dir + " no longer exists.");
  }
  EXPECT_EQ(app.window_labels().size(), 1u);
}

TEST_F(LauncherTest, CancelledPickersAnswerNull) {
  setup_plugin();
  // An empty answer stands for a picker the user closed. Both commands treat that as success with
  // a null value, not as an error.
  app.dialogs_.folder_answer.reset();
  EXPECT_EQ(launcher("open_game").value(), Json(nullptr));
  // Called directly because the gate does not admit new_game from the launcher, as the grants
  // table shows.
  EXPECT_EQ(kiv::new_game(app).value(), Json(nullptr));
  EXPECT_EQ(app.dialogs_.asked, (std::vector<std::string>{"Open a game folder", "Name the new game's folder"}));
  EXPECT_EQ(app.window_labels().size(), 1u);
}

TEST_F(LauncherTest, RecentAndOpenRecentOpenTheWindow) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("listed").string();
  write_file(games / "listed" / "package.json", R"({"name":"Listed","version":"0.3.0"})");
  // The opening time of 1 is far in the past, so the last check can tell that open_recent stored a
  // newer one. The version is not part of the stored entry; the listing reads it from
  // package.json.
  kiv::write_recent(app, {{dir, "Listed", 1}});
  auto listed = launcher("recent");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(core::compact(*listed), R"([{"dir":")" + dir + R"(","name":"Listed","opened":1,"version":"0.3.0"}])");

  ASSERT_TRUE(launcher("open_recent", Json{{"dir", dir}}).ok());
  EXPECT_TRUE(app.has_window(kiv::window_label(dir)));
  // A missing time counts as 0 and fails the check too.
  EXPECT_GT(kiv::read_recent(app).front().opened.value_or(0), 1u);
}

TEST_F(LauncherTest, OpenGameOpensThePickedFolder) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("picked");
  app.dialogs_.folder_answer = dir;
  ASSERT_TRUE(launcher("open_game").ok());
  EXPECT_TRUE(app.has_window(kiv::window_label(dir.string())));
}

TEST_F(LauncherTest, NewGameRunsTheStarterThenTrustsAndOpens) {
  REQUIRE_BUN();
  setup_plugin();
  // Nothing creates this folder beforehand; new_game has to.
  app.dialogs_.folder_answer = games / "brand-new";
  auto r = kiv::new_game(app);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string dir = (games / "brand-new").string();
  EXPECT_TRUE(std::filesystem::exists(games / "brand-new" / ".kiv-trusted"));
  EXPECT_TRUE(app.has_window(kiv::window_label(dir)));
  EXPECT_EQ(kiv::read_recent(app).front().dir, dir);
  EXPECT_EQ(kiv::game_version(dir), std::optional<std::string>("0.1.0"));
}

TEST_F(LauncherTest, NewGameFailures) {
  REQUIRE_BUN();
  setup_plugin();
  app.dialogs_.folder_answer = games / "fail-loud";
  auto r = kiv::new_game(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "couldn't create fail-loud: disk says no");
  // The chosen folder name decides how the starter fails. The first run gives a reason, which is
  // passed on; this one gives none, so the general text takes its place.
  app.dialogs_.folder_answer = games / "fail-quiet";
  r = kiv::new_game(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The game starter failed.");

  // A runtime without the starter.
  auto bare = temp.path() / "bare-runtime";
  std::filesystem::create_directories(bare);
  std::filesystem::create_directory_symlink(kiv_test::fixture_runtime() / "editor-core", bare / "editor-core");
  ::setenv("KIV_RUNTIME_DIR", bare.c_str(), 1);
  // The variable is set for this one call and removed before the assertions, because a failed
  // ASSERT returns at once and would leave it set for later tests.
  r = kiv::new_game(app);
  ::unsetenv("KIV_RUNTIME_DIR");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This KIV build can't make new games. Update KIV.");
}

TEST_F(LauncherTest, EditorPageReportsProgressButCannotListGames) {
  REQUIRE_BUN();
  setup_plugin();
  auto dir = game("page").string();
  ASSERT_TRUE(kiv::open(app, dir).ok());
  std::string label = kiv::window_label(dir);
  // The address is taken from the window itself, since the gate weighs the origin together with
  // the label.
  std::string url = app.window(label)->window_spec.url;
  auto ok = app.call(label, url, "plugin:kiv|job_progress", Json{{"running", true}, {"fraction", 0.4}, {"failed", false}}).get();
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The fraction 0.4 arrives as 40 percent.
  EXPECT_EQ(app.progress(), (platform::Progress{platform::Progress::State::Normal, 40}));
  auto refused = app.call(label, url, "plugin:kiv|recent").get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command plugin:kiv|recent not allowed by ACL");
  auto bad = app.call(label, url, "plugin:kiv|job_progress", Json{{"running", true}, {"fraction", "half"}, {"failed", false}}).get();
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches only at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(bad.error().rfind("invalid args `fraction` for command `job_progress`", 0), 0u);
}

}  // namespace
