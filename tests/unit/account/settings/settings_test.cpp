/*
 * Sends settings commands through a dispatcher to an in-memory application and checks the JSON
 * answers together with what they leave behind: the startup file, the login item, windows, emitted
 * events and opened addresses. The fixture's constructor registers the commands, and its call()
 * sends one and waits for the reply. Tests prepare the application's fake parts, such as the login
 * item, the disks or the opener, before the call that reads them. Two tests of drive and disk
 * selection need no application and call the functions directly.
 */
#include "account/settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include "account/settings/settings.hpp"
#include "core/files.hpp"
#include "library/games.hpp"
#include "library/played.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;
using platform::Disk;

// The folder has to be declared before the app, which is built from its path; destruction runs the
// other way, so the app goes before its folder does.
struct SettingsTest : ::testing::Test {
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path()};
  dispatch::Dispatcher commands;

  SettingsTest() { settings::add_commands(commands); }

  // Turns the callback style of a command into a plain return value: the reply callback fulfils a
  // promise and get() blocks until it has. A handler that takes the command but keeps its callback
  // without replying would hang the test. The label names the window that asks, by default the
  // settings window itself.
  core::Result<Json> call(const std::string& name, Json args = Json::object(), const std::string& label = "app-settings") {
    auto promise = std::make_shared<std::promise<core::Result<Json>>>();
    auto answer = promise->get_future();
    platform::Call c{label, 1, "zephrin://localhost/app-settings/", name, std::move(args),
                     [promise](core::Result<Json> r) { promise->set_value(std::move(r)); }};
    // A command nobody takes gets no reply, so this must return before waiting on the future.
    if (!commands.dispatch(app, std::move(c))) return core::fail("not handled");
    return answer.get();
  }
  std::filesystem::path startup_json() { return dir.path() / "data" / "startup.json"; }
};

// The two answers have separate sources: enabled comes from the login item and minimized from the
// file. In the fourth row the file says enabled is false while the login item is on, and the
// answer is true.
TEST_F(SettingsTest, StartupGetReadsTheLoginItemAndTheFile) {
  struct Case {
    std::optional<std::string> file;
    bool autostart_on;
    bool query_fails;
    Json expected;
  };
  // A file that isn't exactly one well-formed object counts as no file: a repeated key or text
  // after the closing brace gives minimized false, although a true can be read in it. In the last
  // row the login item is on but can't be queried, so enabled is false while minimized still comes
  // from the file.
  const Case cases[] = {
      {std::nullopt, false, false, Json{{"enabled", false}, {"minimized", false}}},
      {std::nullopt, true, false, Json{{"enabled", true}, {"minimized", false}}},
      {R"({"minimized":true})", false, false, Json{{"enabled", false}, {"minimized", true}}},
      {R"({"enabled":false,"minimized":true,"other":1})", true, false, Json{{"enabled", true}, {"minimized", true}}},
      {R"({"minimized":true,"minimized":true})", false, false, Json{{"enabled", false}, {"minimized", false}}},
      {"not json", false, false, Json{{"enabled", false}, {"minimized", false}}},
      {R"({"minimized":true} x)", false, false, Json{{"enabled", false}, {"minimized", false}}},
      {R"({"minimized":true})", true, true, Json{{"enabled", false}, {"minimized", true}}},
  };
  for (const auto& c : cases) {
    // Without this, the file of one row would still be there for a later row that expects none.
    core::remove_quietly(startup_json());
    if (c.file) {
      ASSERT_TRUE(core::create_dirs(startup_json().parent_path()));
      ASSERT_TRUE(core::write_atomic(startup_json(), *c.file));
    }
    app.autostart_.enabled = c.autostart_on;
    // Assigned on each row, so that a failing query doesn't carry over to the next.
    app.autostart_.query_fails_with = c.query_fails ? std::optional<std::string>("no answer") : std::nullopt;
    auto answer = call("startup_get");
    ASSERT_TRUE(answer);
    EXPECT_EQ(core::compact(*answer), core::compact(c.expected)) << c.file.value_or("(no file)");
  }
}

// The answer and the file hold the same compact text. The second call goes back to false for both
// values, which shows that the file is replaced and the login item switched off again.
TEST_F(SettingsTest, StartupSetSwitchesTheLoginStartAndWritesCompactJson) {
  auto answer = call("startup_set", Json{{"enabled", true}, {"minimized", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(core::compact(*answer), R"({"enabled":true,"minimized":true})");
  EXPECT_TRUE(app.autostart_.enabled);
  EXPECT_EQ(core::read_file(startup_json()), R"({"enabled":true,"minimized":true})");
  EXPECT_TRUE(settings::starts_minimized(app));

  answer = call("startup_set", Json{{"enabled", false}, {"minimized", false}});
  EXPECT_EQ(core::compact(*answer), R"({"enabled":false,"minimized":false})");
  EXPECT_FALSE(app.autostart_.enabled);
  EXPECT_EQ(core::read_file(startup_json()), R"({"enabled":false,"minimized":false})");

  // The arguments are checked before anything is switched: enabled is true here, yet the login
  // item is still off afterwards.
  EXPECT_EQ(call("startup_set", Json{{"enabled", true}}).error(),
            "invalid args `minimized` for command `startup_set`: command startup_set missing required key minimized");
  EXPECT_FALSE(app.autostart_.enabled);
}

// What decides after a failed switch is whether the login item is already as asked. The failure
// set here stays in force for the three calls, so their outcomes differ only by the state asked
// for and the state found.
TEST_F(SettingsTest, AFailedSwitchGoesOnOnlyWhenTheStateAlreadyMatches) {
  // Asked off, the switch fails, but the login start is off: a line on
  // standard error, and the file is written.
  app.autostart_.enabled = false;
  app.autostart_.switch_fails_with = "entry is read-only";
  // Only one capture of standard error can be active at a time, so each is read, and thereby
  // ended, before the next begins.
  testing::internal::CaptureStderr();
  auto answer = call("startup_set", Json{{"enabled", false}, {"minimized", true}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Starting with the computer: entry is read-only\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(core::compact(*answer), R"({"enabled":false,"minimized":true})");

  // Asked on, the switch fails and it stays off: the failure, file unchanged.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("startup_set", Json{{"enabled", true}, {"minimized", false}}).error(), "entry is read-only");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Still minimized true from the first call, though the second asked for false: a refused switch
  // returns before the file is written.
  EXPECT_EQ(core::read_file(startup_json()), R"({"enabled":false,"minimized":true})");

  // The state cannot even be asked: counts as off.
  app.autostart_.query_fails_with = "no answer";
  // The error reported is that of the switch, not that of the query made after it.
  EXPECT_EQ(call("startup_set", Json{{"enabled", true}, {"minimized", false}}).error(), "entry is read-only");
}

// Only the presence of a message is checked, not its wording.
TEST_F(SettingsTest, StartupSetReportsAFileThatCannotBeWritten) {
  ASSERT_TRUE(core::create_dirs(startup_json()));  // a folder where the file belongs
  auto answer = call("startup_set", Json{{"enabled", true}, {"minimized", false}});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

// A known section becomes the fragment of the address. Names are compared exactly, so "storage"
// gives #storage while "Storage", an unknown name or an empty one opens the plain page without an
// error. Null counts as left out, but a value of another type is refused.
TEST_F(SettingsTest, OpensTheWindowOnAKnownSection) {
  struct Case {
    Json args;
    const char* url;
  };
  const Case cases[] = {
      {Json::object(), "zephrin://localhost/app-settings/"},
      {Json{{"section", nullptr}}, "zephrin://localhost/app-settings/"},
      {Json{{"section", "storage"}}, "zephrin://localhost/app-settings/#storage"},
      {Json{{"section", "about"}}, "zephrin://localhost/app-settings/#about"},
      {Json{{"section", "downloads"}}, "zephrin://localhost/app-settings/#downloads"},
      {Json{{"section", "general"}}, "zephrin://localhost/app-settings/#general"},
      {Json{{"section", "Storage"}}, "zephrin://localhost/app-settings/"},
      {Json{{"section", "privacy"}}, "zephrin://localhost/app-settings/"},
      {Json{{"section", ""}}, "zephrin://localhost/app-settings/"},
  };
  for (const auto& c : cases) {
    auto answer = call("app_settings_open", c.args, "main");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
    auto window = app.window("app-settings");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->window_spec.url, c.url) << c.args.dump();
    EXPECT_EQ(window->window_spec.title, "Zephrin settings");
    EXPECT_EQ(std::pair(window->window_spec.width, window->window_spec.height), std::pair(960, 680));
    EXPECT_EQ(window->window_spec.min_size, std::optional(std::pair(760, 520)));
    // The next row needs a new window, since one that is already open keeps the address it was
    // created with.
    ASSERT_TRUE(app.destroy_window("app-settings"));
  }
  // A new window learns its section from the address alone, so no event has been sent for any of
  // the rows.
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(call("app_settings_open", Json{{"section", 3}}, "main").error(),
            "invalid args `section` for command `app_settings_open`: invalid type: integer `3`, expected a string");
}

// The settings window is first minimized and the focus given to the main one, so that the second
// open has both to undo.
TEST_F(SettingsTest, AnOpenWindowIsBroughtForwardAndToldTheSection) {
  platform::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));
  ASSERT_TRUE(call("app_settings_open", Json::object(), "main"));
  ASSERT_TRUE(app.minimize("app-settings"));
  ASSERT_TRUE(app.focus("main"));

  // A section that isn't known still brings the window forward, but there is nothing to tell it.
  ASSERT_TRUE(call("app_settings_open", Json{{"section", "Storage"}}, "main"));
  EXPECT_FALSE(app.window("app-settings")->minimized);
  EXPECT_TRUE(app.window("app-settings")->focused);
  EXPECT_TRUE(app.events().empty());

  ASSERT_TRUE(call("app_settings_open", Json{{"section", "about"}}, "main"));
  // The whole list is compared, so this is the only event so far, and it is addressed to the
  // settings window. The address below stays the plain one: the open page is told to change
  // section and isn't loaded anew.
  EXPECT_EQ(app.events(), (std::vector<platform::memory::EmittedEvent>{
                              {std::string("app-settings"), "settings-section", Json("about")}}));
  EXPECT_EQ(app.window("app-settings")->window_spec.url, "zephrin://localhost/app-settings/");
}

// Addresses fall into three groups: the window's own pages load in place, other pages of the app
// and web addresses go to the browser, and the rest is dropped. A page of the app is moved to the
// remote's address with path, query and fragment kept, as /games/abc?x=1#top shows.
TEST_F(SettingsTest, NavigationKeepsTheWindowOnItsOwnPages) {
  app.manage(remote::Remote::create(app, "https://hub.example.test", ""));
  ASSERT_TRUE(call("app_settings_open", Json::object(), "main"));
  struct Case {
    const char* url;
    bool loads;
    const char* opened;  // what the browser shows, if anything
  };
  // The closing slash is part of what makes a page the window's own: /app-settings without it goes
  // to the browser. The zephrin.localhost host counts as the app over http but as an ordinary web
  // address over https.
  const Case cases[] = {
      {"zephrin://localhost/app-settings/about", true, nullptr},
      {"zephrin://localhost/app-settings/", true, nullptr},
      {"http://zephrin.localhost/app-settings/x?y#z", true, nullptr},
      {"about:blank", true, nullptr},
      {"zephrin://localhost/", false, "https://hub.example.test/"},
      {"zephrin://localhost/app-settings", false, "https://hub.example.test/app-settings"},
      {"zephrin://localhost/games/abc?x=1#top", false, "https://hub.example.test/games/abc?x=1#top"},
      {"https://example.org/help", false, "https://example.org/help"},
      {"https://zephrin.localhost/app-settings/", false, "https://zephrin.localhost/app-settings/"},
      {"data:text/html,hi", false, nullptr},
      {"mailto:someone@example.org", false, nullptr},
  };
  const auto allows = app.window("app-settings")->window_spec.allows_navigation;  // a copy: window() gives a snapshot
  ASSERT_TRUE(allows);
  for (const auto& c : cases) {
    // The opener adds to its list, so it is emptied for each row to show only what that row
    // opened.
    app.opener_.urls.clear();
    // The callback only decides; opening the browser belongs to the navigation below. Both must
    // agree on whether the page loads.
    EXPECT_EQ(allows(c.url), c.loads) << c.url;  // the same decision, opening nothing
    EXPECT_TRUE(app.opener_.urls.empty()) << c.url;
    EXPECT_EQ(app.navigate("app-settings", c.url), c.loads) << c.url;
    EXPECT_EQ(app.opener_.urls, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.url;
  }
  app.opener_.urls.clear();
  // A request for a new window goes to the browser even for a page that would load in place, and
  // no second window appears.
  app.request_new_window("app-settings", "zephrin://localhost/app-settings/about");
  EXPECT_EQ(app.opener_.urls, std::vector<std::string>{"https://hub.example.test/app-settings/about"});
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"app-settings"});
}

// A drive is an ASCII letter followed directly by a colon, given back in upper case. The last text
// is a two-byte UTF-8 letter before a colon, and neither of its bytes is an ASCII letter.
TEST(Storage, DriveOfAText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"c:\\games", "C:"}, {"D:", "D:"}, {"z:/x", "Z:"}, {"/", std::nullopt}, {"/Volumes/Games", std::nullopt},
      {"1:", std::nullopt}, {"c", std::nullopt}, {"", std::nullopt}, {"\xC3\xA9:", std::nullopt},
  };
  for (const auto& [text, drive] : cases) EXPECT_EQ(settings::drive_of(text), drive) << text;
}

// Mount points are compared by whole path components, so /Volumes/Games/deeper isn't on the disk
// mounted at /Volumes/Games/deep. For /Volumes/Games/x three disks match: the root with no
// component, and "games" and "bind" with two each; the later of the equals, "bind", is taken. A
// relative folder doesn't even match the root.
TEST(Storage, TheDiskIsTheDeepestWholeComponentMatchAndTheLastOfEquals) {
  auto disk = [](const char* name, const char* mount) { return Disk{name, mount, 1, 2}; };
  const std::vector<Disk> disks = {disk("root", "/"), disk("games", "/Volumes/Games"), disk("gamesx", "/Volumes/GamesX"),
                                   disk("nested", "/Volumes/Games/deep"), disk("bind", "/Volumes/Games/"),
                                   disk("other", "/srv")};
  struct Case {
    const char* folder;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"/Volumes/Games/x", "bind"},        // "/Volumes/Games" and its later twin with a trailing '/'
      {"/Volumes/GamesX/x", "gamesx"},
      {"/Volumes/Gam/x", "root"},
      {"/Volumes/Games/deep/er", "nested"},
      {"/Volumes/Games/deeper", "bind"},
      {"/home/u/games", "root"},
      {"/srv", "other"},
      {"relative/games", std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = settings::disk_of(c.folder, disks);
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen) << c.folder;
  }
  // With no disk mounted at the root, a folder can lie outside all mounts, and then there is no
  // answer.
  EXPECT_FALSE(settings::disk_of("/home/u", {disk("a", "/mnt")}));
}

// The command needs a managed games registry and a disk that holds its folder. The two errors
// checked first come from lacking one and then the other.
TEST_F(SettingsTest, StorageInfoReportsTheGamesDisk) {
  EXPECT_EQ(call("storage_info").error(), settings::kNoDisk);  // no registry yet

  auto games = games::Games::load_root(dir.path() / "data" / "games");
  ASSERT_TRUE(games) << games.error();
  app.manage(*games);
  auto played = played::Played::at(dir.path() / "cache" / "played");
  app.manage(played);
  // Files are counted through nested folders: 1000 bytes two levels down and 24 at the top give
  // the 1024 expected below.
  ASSERT_TRUE(core::create_dirs(played->dir() / "g" / "1"));
  ASSERT_TRUE(core::write_atomic(played->dir() / "g" / "1" / "a.bin", std::string(1000, 'a')));
  ASSERT_TRUE(core::write_atomic(played->dir() / "b.bin", std::string(24, 'b')));

  EXPECT_EQ(call("storage_info").error(), "Couldn't find the disk games are on.");

  std::string root = (*games)->root().string();
  // The root disk also holds the games folder, but the temporary folder is the deeper match, and
  // the one at cache lies beside data. The byte FF is not valid UTF-8, so the answer has the
  // replacement character, EF BF BD, in its place.
  app.disks_.disks = {Disk{"System", "/", 500, 1000}, Disk{"Fast \xFF disk", dir.path(), 7, 9},
                      Disk{"Elsewhere", dir.path() / "cache", 1, 1}};
  (*games)->set_running(std::string("abc"));
  auto answer = call("storage_info");
  ASSERT_TRUE(answer) << answer.error();
  Json expected = Json::object();
  expected["folder"] = root;
  expected["disk"] = "Fast \xEF\xBF\xBD disk";
  expected["drive"] = nullptr;
  expected["free"] = 7;
  expected["total"] = 9;
  expected["played"] = 1024;
  expected["running"] = "abc";
  EXPECT_EQ(core::compact(*answer), core::compact(expected));

  (*games)->set_running(std::nullopt);
  // With no game running the key stays in the answer, with null as its value.
  EXPECT_EQ((*call("storage_info"))["running"], Json(nullptr));
}

// The opener gets the registry's root as text, and its own error is passed on word for word.
TEST_F(SettingsTest, GamesFolderOpensInTheFileManager) {
  auto games = games::Games::load_root(dir.path() / "data" / "games");
  ASSERT_TRUE(games);
  app.manage(*games);
  ASSERT_TRUE(call("games_folder_open"));
  EXPECT_EQ(app.opener_.paths, std::vector<std::string>{(*games)->root().string()});
  app.opener_.fail_with = "no file manager";
  EXPECT_EQ(call("games_folder_open").error(), "no file manager");
}

}  // namespace
