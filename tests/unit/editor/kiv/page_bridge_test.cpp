/*
 * Checks what an editor page can have done for it: storing or deleting a secret through the
 * product's tool, showing progress, announcing a finished job and revealing a file. The
 * kiv::bridge functions are called directly, with no command gate in between. The secret tests put
 * a shell script in the tool's place and read the files it leaves beside itself. The other tests
 * read what the application recorded in its progress, notifications_ and opener_. Rules that
 * depend on the input alone are run through tables.
 */
#include <gtest/gtest.h>

#include "editor/kiv/page_bridge.hpp"
#include "kiv_fixture.hpp"

namespace {

using core::Json;
using kiv_test::read_text;
using kiv_test::write_file;

struct PageBridgeTest : kiv_test::KivTest {
  void SetUp() override {
    KivTest::SetUp();
    setup_plugin();
  }
  // The product's tool: records its arguments and standard input, then
  // writes `err` to standard error and exits with `code`.
  void tool(int code, const std::string& err = "") {
    // The log is appended to, so it gathers the calls of a whole test, while stdin.bin is
    // overwritten and shows the last run only. `err` lands between single quotes in the script, so
    // it must not contain one itself; printf's '%s' keeps percent signs in it as they are.
    write_file(component / "bin" / "zephrin",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$@\" >> \"$d/calls.log\"\n"
               "cat > \"$d/stdin.bin\"\n"
               "printf '%s' '" + err + "' >&2\n"
               "exit " + std::to_string(code) + "\n",
               true);
  }
  std::string calls() { return read_text(component / "bin" / "calls.log"); }
  std::string tool_stdin() { return read_text(component / "bin" / "stdin.bin"); }
};

TEST_F(PageBridgeTest, SecretGoesOnlyToTheToolsStandardInput) {
  // The exit code alone decides success: text on standard error with code 0 is no failure.
  tool(0, "stored, with a remark on stderr");
  ASSERT_TRUE(kiv::bridge::secret_set(app, "generation-token", "tok-123 secret").ok());
  EXPECT_EQ(calls(), "secret set generation-token\n");
  EXPECT_EQ(tool_stdin(), "tok-123 secret");
  ASSERT_TRUE(kiv::bridge::secret_delete(app, "generation-token").ok());
  EXPECT_EQ(calls(), "secret set generation-token\nsecret delete generation-token\n");
  // The tool's `cat` empties the file on each run, so the empty text shows that deleting sends
  // nothing and that this is not the secret from the call before.
  EXPECT_EQ(tool_stdin(), "");
  ASSERT_TRUE(kiv::bridge::secret_set(app, "generation-token", "").ok());  // empty value still runs it
  EXPECT_EQ(tool_stdin(), "");
}

TEST_F(PageBridgeTest, RefusesOtherSecretNamesWithoutRunningAnything) {
  tool(0);
  // The name must match exactly: other case, a trailing blank and the empty name are all refused.
  for (const char* name : {"Generation-Token", "generation-token ", "", "session"}) {
    auto r = kiv::bridge::secret_set(app, name, "v");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Unknown secret ") + name);
    EXPECT_FALSE(kiv::bridge::secret_delete(app, name).ok());
  }
  // The script creates this log on its first run, so its absence proves that the tool was never
  // started.
  EXPECT_FALSE(std::filesystem::exists(component / "bin" / "calls.log"));
}

TEST_F(PageBridgeTest, CleansTheToolsErrorText) {
  struct Case {
    int code;
    std::string err;
    std::string want;
  };
  // Outer blanks go first, then the "error: " prefixes, and nothing is trimmed after that: "error:
  // double blank" keeps its second blank. The bytes e2 80 83 are the em space, which counts as a
  // blank here. That literal is split before "error" because a hex escape takes in every hex digit
  // that follows, and would swallow the "e".
  const Case cases[] = {
      {1, "error: error: bad token", "bad token"},
      {1, "  error: error: token rejected\n", "token rejected"},
      {1, "Error: token rejected", "Error: token rejected"},  // the prefix is case-sensitive
      {1, "error:  double blank", " double blank"},
      {1, "", ""},                                            // still a failure
      {2, "\xe2\x80\x83" "error: wide space\xe2\x80\x83", "wide space"},
  };
  for (const auto& c : cases) {
    tool(c.code, c.err);
    auto r = kiv::bridge::secret_set(app, "generation-token", "v");
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error(), c.want) << c.err;
  }
}

// tool() is not called here, so there is no file to run and the system's own error text is
// reported.
TEST_F(PageBridgeTest, MissingToolIsReported) {
  auto r = kiv::bridge::secret_delete(app, "generation-token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Couldn't run zephrin: No such file or directory");
}

TEST_F(PageBridgeTest, ToolThatNeverReadsItsInputDoesNotEndTheApplication) {
  // The script closes its standard input before it exits, so the writer meets a pipe without a
  // reader. By default the SIGPIPE from such a write ends the process, which here would be the
  // test itself.
  write_file(component / "bin" / "zephrin", "#!/bin/sh\nexec 0<&-\necho 'error: closed' >&2\nexit 1\n", true);
  // One MiB is more than a pipe holds by default, so the write cannot finish unread in the buffer.
  auto r = kiv::bridge::secret_set(app, "generation-token", std::string(1 << 20, 'x'));
  ASSERT_FALSE(r.ok());  // a broken pipe, or the tool's own text
}

TEST_F(PageBridgeTest, ProgressTable) {
  using S = platform::Progress::State;
  struct Case {
    bool running;
    std::optional<double> fraction;
    bool failed;
    platform::Progress want;
  };
  // A running job shows its fraction as a rounded percentage held between 0 and 100: 0.125 gives
  // 12.5 and so 13, 0.994 gives 99, and 1.7 gives 100. `failed` changes nothing while the job
  // runs. Once it has stopped, the fraction no longer counts: a failure shows a full bar in the
  // error state, anything else clears it.
  const Case cases[] = {
      {true, 0.5, false, {S::Normal, 50}},     {true, 0.125, true, {S::Normal, 13}},
      {true, -0.3, false, {S::Normal, 0}},     {true, 1.7, false, {S::Normal, 100}},
      {true, 0.994, false, {S::Normal, 99}},
      {true, {}, false, {S::Indeterminate, {}}}, {false, 0.5, true, {S::Error, 100}},
      {false, 0.5, false, {S::None, {}}},
  };
  for (const auto& c : cases) {
    // The -9 only marks a missing fraction in the failure message.
    EXPECT_EQ(kiv::bridge::progress_for(c.running, c.fraction, c.failed), c.want)
        << c.running << " " << c.fraction.value_or(-9) << " " << c.failed;
  }
  // Through the command: the shared bar, the last writer wins.
  platform::WindowSpec window_spec;
  window_spec.label = "game-1";
  ASSERT_TRUE(app.create_window(window_spec).ok());
  ASSERT_TRUE(kiv::bridge::job_progress(app, "game-1", true, 0.25, false).ok());
  EXPECT_EQ(app.progress(), (platform::Progress{S::Normal, 25}));
  // Progress from a window that does not exist is an error, unlike job_finished, which still
  // notifies for one.
  EXPECT_FALSE(kiv::bridge::job_progress(app, "game-gone", true, 0.25, false).ok());
}

TEST_F(PageBridgeTest, FinishedJobNotifiesUnlessFocused) {
  platform::WindowSpec window_spec;
  window_spec.label = "game-a";
  window_spec.title = "Alpha \xc2\xb7 KIV";
  ASSERT_TRUE(app.create_window(window_spec).ok());
  ASSERT_TRUE(app.set_title("game-a", "Alpha \xc2\xb7 KIV").ok());
  // Longer than the 200 characters a notification quotes, so the body checked below is cut.
  std::string long_message(250, 'm');
  ASSERT_TRUE(kiv::bridge::job_finished(app, "game-a", "Build", false, long_message).ok());
  ASSERT_EQ(app.notifications_.shown.size(), 1u);
  EXPECT_EQ(app.notifications_.shown[0].first, "Build failed");
  EXPECT_EQ(app.notifications_.shown[0].second, "Alpha: " + std::string(200, 'm'));

  ASSERT_TRUE(app.focus("game-a").ok());
  ASSERT_TRUE(kiv::bridge::job_finished(app, "game-a", "Export", true, "done").ok());
  // The count is still 1, because the focused window's job added no notification.
  EXPECT_EQ(app.notifications_.shown.size(), 1u);

  // A window that no longer exists: no focus, no title, the excerpt alone.
  ASSERT_TRUE(kiv::bridge::job_finished(app, "game-gone", "Export", true, "done").ok());
  EXPECT_EQ(app.notifications_.shown.back(), std::make_pair(std::string("Export finished"), std::string("done")));

  // From here the notifier fails, and job_finished must hand its error on unchanged.
  app.notifications_.fail_with = "no notification daemon";
  auto r = kiv::bridge::job_finished(app, "game-gone", "Export", true, "done");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no notification daemon");
}

TEST(JobNotification, TitleAndBody) {
  const std::string dot = " \xc2\xb7 KIV";
  std::string wide;
  // The 300 characters take 600 bytes. The expected body keeps 400 bytes, which is 200 characters,
  // so the limit counts characters and cannot split one in two.
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string title, label;
    bool ok;
    std::string message, want_title, want_body;
  };
  // The " · KIV" ending is taken off the window title however often it repeats, and what is left
  // goes before the message. If nothing is left, the message stands alone, without a colon. The
  // message keeps its own blanks.
  const Case cases[] = {
      {"Alpha" + dot, "Export", false, "x", "Export failed", "Alpha: x"},
      {"Alpha" + dot + dot, "Build", true, "ok", "Build finished", "Alpha: ok"},
      {dot, "Build", true, " spaced ", "Build finished", " spaced "},
      {"", "Build", true, "m", "Build finished", "m"},
      {"Beta", "Render", true, wide, "Render finished", "Beta: " + wide.substr(0, 400)},
  };
  for (const auto& c : cases) {
    auto [title, body] = kiv::bridge::job_notification(c.title, c.label, c.ok, c.message);
    EXPECT_EQ(title, c.want_title) << c.title;
    EXPECT_EQ(body, c.want_body) << c.title;
  }
}

TEST_F(PageBridgeTest, RevealStaysInsideTheGameFolder) {
  // canonical() resolves links in the temporary path, so the expected paths can be compared with
  // resolved ones as text.
  auto root = std::filesystem::canonical(games) / "demo";
  write_file(root / "out" / "shot.png", "png");
  write_file(games / "demo-other" / "secret.txt", "x");  // a sibling starting with the root's name
  write_file(games / "outside.txt", "x");
  // The link's own path lies inside the root, but its target does not, so the target has to be
  // what is judged.
  std::filesystem::create_symlink(games / "outside.txt", root / "link-out");
  // reveal_output finds the game's folder by window label in this map; "game-other" below has no
  // entry and is refused.
  state()->roots["game-demo"] = root;

  struct Case {
    std::string path;
    std::string error;  // empty: revealed
    std::string revealed;
  };
  // Relative paths start at the root, and the empty path is the root itself. Absolute paths are
  // accepted if they lie inside it. In the NUL case the length 34 is 12 characters for
  // "out/shot.png", the NUL, and 21 for the rest; the explicit length keeps the literal from
  // ending at the NUL.
  const Case cases[] = {
      {"out/shot.png", "", (root / "out" / "shot.png").string()},
      {"", "", root.string()},
      {"out/../out/shot.png", "", (root / "out" / "shot.png").string()},
      {(root / "out").string(), "", (root / "out").string()},
      {"../outside.txt", "Only files inside the game's folder can be shown", ""},
      {"../demo-other/secret.txt", "Only files inside the game's folder can be shown", ""},
      {(games / "demo-other").string(), "Only files inside the game's folder can be shown", ""},
      {"/etc", "Only files inside the game's folder can be shown", ""},
      {"link-out", "Only files inside the game's folder can be shown", ""},
      {"out/missing.png", "out/missing.png doesn't exist", ""},
      // A NUL ends the name for the system: the text names no file.
      {std::string("out/shot.png\0/../../../outside.txt", 34), std::string("out/shot.png\0/../../../outside.txt", 34) + " doesn't exist", ""},
      {std::string("out\0", 4), std::string("out\0", 4) + " doesn't exist", ""},
  };
  for (const auto& c : cases) {
    // The list grows with each reveal, so it is emptied to show this case's result alone.
    app.opener_.revealed.clear();
    auto r = kiv::bridge::reveal_output(app, "game-demo", c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(app.opener_.revealed, std::vector<std::string>{c.revealed}) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
      EXPECT_TRUE(app.opener_.revealed.empty()) << c.path;
    }
  }
  auto none = kiv::bridge::reveal_output(app, "game-other", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "This window shows no game");
}

}  // namespace
