// Decisions of the built gate: who may call what, from which page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/acl_tables.hpp"

namespace {

using context::CallOrigin;

const context::CommandGate& gate() {
  static const context::CommandGate g = context::build_gate();
  return g;
}

// Pages are classed the way the shell classes them: the two registered
// schemes are local, every other address remote.
CallOrigin page(const std::string& url) { return context::classify_origin(url, {"zephrin", "kiv-launcher"}); }

bool admitted(const std::string& key, const std::string& window, const std::string& url) {
  return gate().admits(key, window, window, page(url));
}

constexpr const char* kHub = "zephrin://localhost/";
constexpr const char* kSettings = "zephrin://localhost/app-settings/general";
constexpr const char* kLauncher = "kiv-launcher://localhost/";
constexpr const char* kEditor = "http://127.0.0.1:51234/editor/?g=1#s";
constexpr const char* kGame = "game-5ac1f00dbeefcafe";

struct Decision {
  const char* key;
  const char* window;
  const char* url;
  bool admitted;
};

TEST(GateDecisions, ApplicationCommands) {
  const Decision cases[] = {
      {"sign_in", "main", kHub, true},
      {"sign_in", "app-settings", kSettings, false},
      {"sign_in", "app-settings", "http://zephrin.localhost/app-settings/x", false},
      {"app_info", "main", kHub, true},
      {"app_info", "app-settings", kSettings, true},
      // The local rule does not look at the path.
      {"app_info", "app-settings", kHub, true},
      {"app_info", "app-settings", "http://zephrin.localhost/app-settings/general", true},
      {"app_info", "app-settings", "http://zephrin.localhost/", false},
      {"app_info", "app-settings", "http://zephrin.localhost/games/", false},
      {"app_info", "main", "https://elsewhere.example/", false},
      {"app_info", "main", "http://zephrin.localhost/anything?x#y", true},
      {"app_info", "main", "http://zephrin.localhost:8080/", false},
      {"window_fullscreen", "main", "http://zephrin.localhost/", true},
      {"startup_set", "app-settings", "http://zephrin.localhost/app-settings/general", true},
      {"startup_set", "app-settings", "http://zephrin.localhost/other", false},
      {"startup_set", "main", kHub, false},
      {"games_folder_open", "app-settings", kSettings, true},
      {"games_folder_open", "main", kHub, false},
      {"kiv_open", "main", kHub, true},
      {"kiv_open", "kiv-launcher", kLauncher, false},
      {"kiv_open", kGame, kEditor, false},
      {"app_info", "kiv-launcher", kLauncher, false},
      {"app_info", kGame, kEditor, false},
      // Labels differing in case or by a character hold no grant.
      {"app_info", "Main", kHub, false},
      {"app_info", "main ", kHub, false},
      {"app_info", "mai", kHub, false},
      {"app_info", "app-settings2", kSettings, false},
      {"app_info", "App-settings", kSettings, false},
      // Answered by the dispatcher, granted to no page.
      {"game_running", "main", kHub, false},
      {"game_cancel", "main", kHub, false},
      {"games_downloads", "main", kHub, false},
      {"games_downloads", "app-settings", kSettings, false},
      {"game_running", "kiv-launcher", kLauncher, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admitted(c.key, c.window, c.url), c.admitted) << c.key << " from " << c.window << " on " << c.url;
}

TEST(GateDecisions, ApplicationCommandsPerWindow) {
  const std::vector<std::string> main_only = {"app_settings_open", "component_install", "component_remove",
                                              "component_status",  "game_install",      "kiv_open",
                                              "sign_in",           "window_fullscreen"};
  const std::vector<std::string> settings_only = {"games_folder_open", "played_clear", "startup_get", "startup_set",
                                                  "storage_info"};
  const std::vector<std::string> both = {"app_info", "game_remove", "games_installed", "update_check",
                                         "update_install"};
  for (const auto& k : main_only) {
    EXPECT_TRUE(admitted(k, "main", kHub)) << k;
    EXPECT_FALSE(admitted(k, "app-settings", kSettings)) << k;
  }
  for (const auto& k : settings_only) {
    EXPECT_FALSE(admitted(k, "main", kHub)) << k;
    EXPECT_TRUE(admitted(k, "app-settings", kSettings)) << k;
  }
  for (const auto& k : both) {
    EXPECT_TRUE(admitted(k, "main", kHub)) << k;
    EXPECT_TRUE(admitted(k, "app-settings", kSettings)) << k;
  }
  for (const auto* list : {&main_only, &settings_only, &both})
    for (const auto& k : *list) {
      EXPECT_FALSE(admitted(k, "kiv-launcher", kLauncher)) << k;
      EXPECT_FALSE(admitted(k, kGame, kEditor)) << k;
    }
}

TEST(GateDecisions, EditorPlugin) {
  const Decision cases[] = {
      {"plugin:kiv|open_game", "kiv-launcher", kLauncher, true},
      {"plugin:kiv|open_game", kGame, kEditor, false},
      {"plugin:kiv|open_game", kGame, "kiv-launcher://localhost/", false},
      {"plugin:kiv|recent", "kiv-launcher", kLauncher, true},
      {"plugin:kiv|recent", "kiv-launcher", "http://kiv-launcher.localhost/index.html", true},
      {"plugin:kiv|recent", "kiv-launcher", "kiv-launcher://elsewhere/", true},
      {"plugin:kiv|recent", "kiv-launcher", "http://kiv-launcher.localhost:81/", false},
      {"plugin:kiv|recent", "kiv-launcher", "https://kiv-launcher.localhost/", false},
      {"plugin:kiv|recent", kGame, kEditor, false},
      {"plugin:kiv|job_progress", kGame, "http://localhost:5173/", true},
      {"plugin:kiv|job_progress", kGame, "http://localhost:1/a/b?c=d#e", true},
      {"plugin:kiv|job_progress", kGame, "http://127.0.0.1:65535/x?y#z", true},
      {"plugin:kiv|job_progress", kGame, "https://localhost:5173/", false},
      {"plugin:kiv|job_progress", kGame, "https://127.0.0.1:5173/", false},
      {"plugin:kiv|job_progress", kGame, "http://192.168.1.2:5173/", false},
      {"plugin:kiv|job_progress", "game-", "http://localhost:5173/", true},
      {"plugin:kiv|job_progress", "game", "http://localhost:5173/", false},
      {"plugin:kiv|job_progress", "Game-1", "http://localhost:5173/", false},
      {"plugin:kiv|job_progress", "main", "http://localhost:5173/", false},
      {"plugin:kiv|job_finished", "kiv-launcher", kLauncher, false},
      {"plugin:kiv|secret_set", kGame, kEditor, true},
      {"plugin:kiv|secret_delete", kGame, kEditor, true},
      {"plugin:kiv|reveal_output", kGame, kEditor, true},
      {"plugin:kiv|new_game", "kiv-launcher", kLauncher, false},
      {"plugin:kiv|new_game", kGame, kEditor, false},
      {"plugin:kiv|new_game", "main", kHub, false},
      {"plugin:kiv|forget", "main", kHub, false},
      {"plugin:kiv|forget", "app-settings", kSettings, false},
      {"plugin:kiv|no_such_command", "kiv-launcher", kLauncher, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admitted(c.key, c.window, c.url), c.admitted) << c.key << " from " << c.window << " on " << c.url;
}

TEST(GateDecisions, PlatformPluginsAreRefusedEverywhere) {
  const std::vector<std::string> keys = {
      "plugin:opener|open_url",        "plugin:opener|open_path",   "plugin:opener|reveal_item_in_dir",
      "plugin:dialog|message",         "plugin:dialog|open",        "plugin:dialog|save",
      "plugin:notification|notify",    "plugin:notification|show",  "plugin:updater|check",
      "plugin:updater|install",        "plugin:autostart|enable",   "plugin:autostart|is_enabled"};
  const std::pair<const char*, const char*> callers[] = {
      {"main", kHub}, {"app-settings", kSettings}, {"kiv-launcher", kLauncher}, {kGame, kEditor}};
  for (const auto& k : keys)
    for (const auto& [window, url] : callers) EXPECT_FALSE(admitted(k, window, url)) << k << " from " << window;
}

TEST(GateDecisions, EventCommands) {
  for (const char* cmd : {"listen", "unlisten", "emit", "emit_to"}) {
    std::string key = std::string("plugin:event|") + cmd;
    EXPECT_TRUE(admitted(key, "main", kHub)) << key;
    EXPECT_TRUE(admitted(key, "app-settings", kSettings)) << key;
    EXPECT_TRUE(admitted(key, "app-settings", kHub)) << key;
    EXPECT_TRUE(admitted(key, "kiv-launcher", kLauncher)) << key;
    EXPECT_TRUE(admitted(key, "kiv-launcher", "http://kiv-launcher.localhost/")) << key;
    EXPECT_FALSE(admitted(key, "app-settings", "http://zephrin.localhost/")) << key;
    EXPECT_FALSE(admitted(key, kGame, kEditor)) << key;
    EXPECT_FALSE(admitted(key, kGame, "zephrin://localhost/")) << key;
    EXPECT_FALSE(admitted(key, "main", "https://elsewhere.example/")) << key;
  }
}

TEST(GateDecisions, CoreFamilies) {
  const Decision cases[] = {
      {"plugin:window|set_title", "app-settings", kSettings, true},
      {"plugin:window|set_title", "app-settings", "http://zephrin.localhost/app-settings/", true},
      {"plugin:window|set_title", "app-settings", "http://zephrin.localhost/", false},
      {"plugin:window|set_title", "main", kHub, false},
      {"plugin:window|set_title", "kiv-launcher", kLauncher, false},
      {"plugin:window|title", "kiv-launcher", kLauncher, true},
      {"plugin:window|title", "kiv-launcher", "http://kiv-launcher.localhost/a", true},
      {"plugin:window|title", "kiv-launcher", "http://localhost:5173/", false},
      {"plugin:window|title", "kiv-launcher-2", kLauncher, false},
      {"plugin:window|title", "app-settings", kSettings, false},
      {"plugin:window|is_focused", "app-settings", kSettings, false},
      {"plugin:window|internal_toggle_maximize", "kiv-launcher", kLauncher, true},
      {"plugin:window|close", "kiv-launcher", kLauncher, false},
      {"plugin:window|set_size", "kiv-launcher", kLauncher, false},
      {"plugin:window|start_dragging", "kiv-launcher", kLauncher, false},
      {"plugin:window|maximize", "kiv-launcher", kLauncher, false},
      {"plugin:window|title", "main", kHub, false},
      {"plugin:window|title", kGame, kEditor, false},
      {"plugin:app|version", "kiv-launcher", kLauncher, true},
      {"plugin:app|toolkit_version", "kiv-launcher", kLauncher, true},
      {"plugin:app|version", "main", kHub, false},
      {"plugin:app|version", "app-settings", kSettings, false},
      {"plugin:app|exit", "kiv-launcher", kLauncher, false},
      {"plugin:app|app_hide", "kiv-launcher", kLauncher, false},
      {"plugin:app|set_dock_visibility", "kiv-launcher", kLauncher, false},
      {"plugin:image|from_path", "kiv-launcher", kLauncher, true},
      {"plugin:image|from_path", "main", kHub, false},
      {"plugin:menu|popup", "kiv-launcher", kLauncher, true},
      {"plugin:menu|popup", "kiv-launcher", "http://kiv-launcher.localhost/", true},
      {"plugin:menu|new", "main", kHub, false},
      {"plugin:menu|remove_at", "kiv-launcher", kLauncher, true},
      {"plugin:menu|new", "kiv-launcher", "https://elsewhere.example/", false},
      {"plugin:tray|set_icon", "kiv-launcher", kLauncher, true},
      {"plugin:tray|set_icon", "kiv-launcher", "http://127.0.0.1:8000/", false},
      {"plugin:tray|set_title", "kiv-launcher", kLauncher, true},
      {"plugin:tray|set_icon", "app-settings", kSettings, false},
      {"plugin:webview|webview_size", "kiv-launcher", kLauncher, true},
      {"plugin:webview|internal_toggle_devtools", "kiv-launcher", kLauncher, true},
      {"plugin:webview|create_webview_window", "kiv-launcher", kLauncher, false},
      {"plugin:webview|print", "kiv-launcher", kLauncher, false},
      {"plugin:path|resolve_directory", "kiv-launcher", kLauncher, true},
      {"plugin:path|resolve_directory", "kiv-launcher", "http://kiv-launcher.localhost/", true},
      {"plugin:path|join", "main", kHub, false},
      {"plugin:path|join", kGame, kEditor, false},
      {"plugin:resources|close", "kiv-launcher", kLauncher, true},
      {"plugin:resources|close", "app-settings", kSettings, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admitted(c.key, c.window, c.url), c.admitted) << c.key << " from " << c.window << " on " << c.url;
}

TEST(GateDecisions, ResolveReturnsTheMatchingGrantsInStoredOrder) {
  auto grants = gate().resolve("plugin:event|emit", "main", "main", CallOrigin::Local());
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].windows.at(0).text(), "main");
  EXPECT_EQ((*grants)[0].origin.kind, context::OriginRule::Kind::Local);

  auto remote = gate().resolve("app_info", "main", "main", CallOrigin::Remote("http://zephrin.localhost/x"));
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ((*remote)[0].origin.text, "http://zephrin.localhost/*");
  // The copies share the compiled pattern with the table.
  EXPECT_EQ((*remote)[0].origin.pattern.get(), gate().allowed().at("app_info")[5].origin.pattern.get());

  EXPECT_FALSE(gate().resolve("nothing", "main", "main", CallOrigin::Local()));
}

TEST(GateDecisions, LabelsAreTheWindowsWhenGrantsNameNoWebview) {
  // The built grants name no webview pattern: the window label decides.
  EXPECT_TRUE(gate().resolve("app_info", "main", "x", CallOrigin::Local()));
  EXPECT_FALSE(gate().resolve("app_info", "x", "main", CallOrigin::Local()));
}

// A small gate of its own for the parts of the check the built tables never
// exercise: denials, and application commands when the check is off.
context::CommandGate custom_gate(bool checks_app_commands) {
  auto grant = [](const char* window, context::OriginRule rule) {
    context::CommandGrant g;
    g.windows.emplace_back(window);
    g.origin = std::move(rule);
    return g;
  };
  context::GrantTable allowed, denied;
  allowed["plugin:x|go"] = {grant("w", context::OriginRule::local()),
                            grant("w", context::OriginRule::remote("https://site.test/*"))};
  allowed["app_cmd"] = {grant("w", context::OriginRule::local())};
  denied["plugin:x|go"] = {grant("nobody", context::OriginRule::remote("https://site.test/bad/*"))};
  context::CommandGrant by_webview;
  by_webview.webviews.emplace_back("panel-*");
  by_webview.origin = context::OriginRule::local();
  allowed["plugin:x|panel"] = {by_webview};
  return context::CommandGate({}, std::move(allowed), std::move(denied), {}, {}, checks_app_commands);
}

TEST(GateDecisions, DenialsComeFirstAndIgnoreLabels) {
  auto g = custom_gate(true);
  EXPECT_TRUE(g.admits("plugin:x|go", "w", "w", CallOrigin::Local()));
  EXPECT_TRUE(g.admits("plugin:x|go", "w", "w", CallOrigin::Remote("https://site.test/ok")));
  // The denial names window "nobody", yet it refuses the call from "w".
  EXPECT_FALSE(g.admits("plugin:x|go", "w", "w", CallOrigin::Remote("https://site.test/bad/1")));
}

TEST(GateDecisions, AWebviewPatternAdmitsByTheWebviewLabel) {
  auto g = custom_gate(true);
  EXPECT_TRUE(g.admits("plugin:x|panel", "any-window", "panel-1", CallOrigin::Local()));
  EXPECT_FALSE(g.admits("plugin:x|panel", "panel-1", "other", CallOrigin::Local()));
}

TEST(GateDecisions, UncheckedApplicationCommands) {
  auto off = custom_gate(false);
  EXPECT_TRUE(off.admits("unknown_app_cmd", "any", "any", CallOrigin::Local()));
  EXPECT_FALSE(off.admits("unknown_app_cmd", "any", "any", CallOrigin::Remote("https://site.test/")));
  EXPECT_FALSE(off.admits("plugin:x|other", "any", "any", CallOrigin::Local()));
  auto on = custom_gate(true);
  EXPECT_FALSE(on.admits("unknown_app_cmd", "any", "any", CallOrigin::Local()));
  EXPECT_TRUE(on.admits("app_cmd", "w", "w", CallOrigin::Local()));
}

TEST(GateDecisions, OriginClassification) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"zephrin://localhost/", true},
      {"ZEPHRIN://localhost/", true},
      {"zephrin://elsewhere/x", true},
      {"kiv-launcher://localhost/", true},
      {"http://zephrin.localhost/", false},
      {"http://kiv-launcher.localhost/", false},
      {"http://127.0.0.1:5173/", false},
      {"https://example.test/", false},
      {"about:blank", false},
      {"zephrinx://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    CallOrigin o = page(c.url);
    EXPECT_EQ(o.local, c.local) << c.url;
    if (!o.local) {
      EXPECT_EQ(o.url, c.url);
    }
  }
}

TEST(GateDecisions, MessagesAndKeys) {
  EXPECT_EQ(context::not_allowed_message("game_running"), "Command game_running not allowed by ACL");
  EXPECT_EQ(context::not_allowed_message("plugin:kiv|new_game"), "Command plugin:kiv|new_game not allowed by ACL");
  EXPECT_EQ(context::not_found_message("title"), "Command title not found");
  struct Case {
    const char* key;
    std::optional<std::string> plugin;
    const char* name;
  };
  const Case cases[] = {
      {"app_info", std::nullopt, "app_info"},
      {"plugin:kiv|open_game", "kiv", "open_game"},
      {"plugin:window|set_title", "window", "set_title"},
      {"plugin:a|b|c", "a", "b"},
      {"plugin:nobar", "nobar", ""},
      {"pluginx:a|b", std::nullopt, "pluginx:a|b"},
  };
  for (const auto& c : cases) {
    auto t = context::split_command_key(c.key);
    EXPECT_EQ(t.plugin, c.plugin) << c.key;
    EXPECT_EQ(t.name, c.name) << c.key;
  }
}

}  // namespace
