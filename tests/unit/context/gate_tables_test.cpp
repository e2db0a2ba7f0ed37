// The fixed tables of the gate: manifests, permissions, default sets, and the
// grant table's keys, groups and stored order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "context/acl_tables.hpp"

namespace {

// The gate is built on the first call and kept in a function-local static, so the references that
// manifest() and the tests take into it stay valid for the whole run. Tests share this one object,
// and the const return keeps one test from changing what the next one reads.
const context::CommandGate& built_gate() {
  static const context::CommandGate g = context::build_gate();
  return g;
}

// Uses at(), which throws std::out_of_range for an unknown key. A misspelled manifest name
// therefore stops the test instead of reading as an empty manifest.
const context::PermissionManifest& manifest(const std::string& key) { return built_gate().manifests().at(key); }

// The group a stored grant belongs to, told by its window label pattern.
std::string group_of(const context::CommandGrant& g) { return g.windows.at(0).text(); }

// Copies the ids in the order the container yields them. StoredOrderOfPermissions depends on that,
// so sorting the result here would make its checks meaningless.
std::vector<std::string> permission_ids(const context::PermissionManifest& m) {
  std::vector<std::string> ids;
  for (const auto& [id, p] : m.permissions) ids.push_back(id);
  return ids;
}

// The rows and the stored manifests are walked side by side, one step each per turn, so a row has
// to stand at the same position as its manifest. Adding a manifest means adding a row at its place
// in byte order and raising the total at the end.
TEST(GateTables, ManifestKeysAndSizes) {
  struct Row {
    const char* key;
    std::size_t permissions;
    int default_members;  // -1: no default set
  };
  const Row rows[] = {
      {"__app-acl__", 36, -1}, {"autostart", 6, 3},     {"core", 0, 9},          {"core:app", 32, 8},
      {"core:event", 8, 4},    {"core:image", 10, 5},   {"core:menu", 44, 22},   {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 24, 12},  {"core:webview", 36, 4}, {"core:window", 158, 28},
      {"dialog", 10, 3},       {"kiv", 20, -1},         {"notification", 34, 17}, {"opener", 7, 3},
      {"updater", 8, 4},
  };
  // This must stop the test on a mismatch, because the loop advances the iterator once per row and
  // would step past the end if there were fewer manifests than rows.
  ASSERT_EQ(built_gate().manifests().size(), std::size(rows));
  std::size_t total = 0;
  auto it = built_gate().manifests().begin();
  for (const Row& r : rows) {
    // Also fatal: once one key is out of step, each later row would be compared with the wrong
    // manifest.
    ASSERT_EQ(it->first, r.key) << "manifests are stored in byte order";
    const auto& m = it->second;
    EXPECT_EQ(m.permissions.size(), r.permissions) << r.key;
    // Having no default set is different from having no permissions. "core" has 0 permissions but
    // 9 default members, while "kiv" has 20 permissions and no default set, so the sentinel cannot
    // be derived from the other column.
    if (r.default_members < 0) {
      EXPECT_FALSE(m.default_set) << r.key;
    } else {
      ASSERT_TRUE(m.default_set) << r.key;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), static_cast<std::size_t>(r.default_members)) << r.key;
    }
    EXPECT_TRUE(m.sets.empty()) << r.key;
    EXPECT_FALSE(m.scope_schema) << r.key;
    total += m.permissions.size();
    ++it;
  }
  // The sum of the permissions column, from 36 + 6 + 0 + 32 through to 7 + 8. It has to be changed
  // by hand along with a row, so a change in one manifest's size is confirmed twice.
  EXPECT_EQ(total, 451u);
}

TEST(GateTables, EveryPermissionFollowsTheRule) {
  // The rule: "allow-"/"deny-" + kebab-case command, naming that one command.
  // The only exceptions are the dialog's ask/confirm and the opener's URLs.
  const std::set<std::pair<std::string, std::string>> exceptions = {
      {"dialog", "allow-ask"}, {"dialog", "allow-confirm"}, {"dialog", "deny-ask"},
      {"dialog", "deny-confirm"}, {"opener", "allow-default-urls"}};
  // The checks before the exception test hold for the listed exceptions too: the identifier equals
  // its map key, has no underscore, and carries no description, version, platforms or denied
  // scope. What follows applies to the regular permissions only.
  for (const auto& [key, m] : built_gate().manifests()) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description) << key << ":" << id;
      EXPECT_FALSE(p.version);
      EXPECT_FALSE(p.platforms);
      EXPECT_FALSE(p.scope_deny);
      EXPECT_EQ(id.find('_'), std::string::npos) << id;
      if (exceptions.count({key, id})) continue;
      EXPECT_FALSE(p.scope_allow) << key << ":" << id;
      // rfind with position 0 is a "starts with" test. An id with neither prefix is treated as a
      // deny and then fails the final comparison, because the rebuilt id begins with "deny-".
      bool allow = id.rfind("allow-", 0) == 0;
      const auto& named = allow ? p.allow : p.deny;
      const auto& empty = allow ? p.deny : p.allow;
      // Fatal, because named[0] is read below. One command per permission is also what lets the id
      // be rebuilt from it.
      ASSERT_EQ(named.size(), 1u) << key << ":" << id;
      EXPECT_TRUE(empty.empty()) << key << ":" << id;
      // Rebuilds the id from the command and compares: the command "resolve_directory" becomes
      // "resolve-directory", and with the prefix "allow-resolve-directory".
      EXPECT_EQ((allow ? "allow-" : "deny-") + context::kebab(named[0]), id);
    }
  }
}

// Covers what EveryPermissionFollowsTheRule skips. The dialog's ask and confirm ids are further
// names for the "message" command, and the opener's URL permission names no command and carries
// only a scope.
TEST(GateTables, PermissionExceptions) {
  const auto& dialog = manifest("dialog");
  EXPECT_EQ(permission_ids(dialog), (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message",
                                                              "allow-open", "allow-save", "deny-ask", "deny-confirm",
                                                              "deny-message", "deny-open", "deny-save"}));
  // Rebuilding the id from the command would give "allow-message" here, not "allow-ask", which is
  // why these ids are exempt from the naming rule. Allowing either one allows "message" itself.
  for (const char* id : {"allow-ask", "allow-confirm"})
    EXPECT_EQ(dialog.permissions.at(id).allow, std::vector<std::string>{"message"});
  for (const char* id : {"deny-ask", "deny-confirm"})
    EXPECT_EQ(dialog.permissions.at(id).deny, std::vector<std::string>{"message"});

  const auto& urls = manifest("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty());
  EXPECT_TRUE(urls.deny.empty());
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(urls.scope_allow);
  std::vector<core::Json> expected = {core::Json{{"url", "mailto:*"}}, core::Json{{"url", "tel:*"}},
                                      core::Json{{"url", "http://*"}}, core::Json{{"url", "https://*"}}};
  // Vector equality compares order as well as content, so the four URL entries have to stay in
  // this sequence.
  EXPECT_EQ(*urls.scope_allow, expected);
  // The URL permission comes last in the default set although its id sorts before the other two. A
  // default set keeps its listed order, not the byte order of the permissions.
  EXPECT_EQ(manifest("opener").default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

// Permissions are stored in byte order of their ids, so the "allow-" ids come before the "deny-"
// ids. The pairs below are the places where another ordering, such as one by length or one that
// ignores "-", could give a different result.
TEST(GateTables, StoredOrderOfPermissions) {
  auto ids = permission_ids(manifest("__app-acl__"));
  EXPECT_EQ(ids.front(), "allow-app-info");
  // The 36 ids split in half: indices 0 to 17 are the allows and 18 to 35 the denies, so these two
  // lines pin the boundary from both sides.
  EXPECT_EQ(ids[17], "allow-window-fullscreen");
  EXPECT_EQ(ids[18], "deny-app-info");
  EXPECT_EQ(ids.back(), "deny-window-fullscreen");
  EXPECT_FALSE(manifest("__app-acl__").permissions.count("allow-game-running"));
  // The default set is held in default_set, not among the permissions, so "default" must not be
  // found as a permission id.
  EXPECT_FALSE(manifest("__app-acl__").permissions.count("default"));

  ids = permission_ids(manifest("kiv"));
  // Taking ten ids relies on the manifest holding at least that many; ManifestKeysAndSizes sets it
  // at 20.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 10),
            (std::vector<std::string>{"allow-forget", "allow-job-finished", "allow-job-progress", "allow-new-game",
                                      "allow-open-game", "allow-open-recent", "allow-recent", "allow-reveal-output",
                                      "allow-secret-delete", "allow-secret-set"}));

  ids = permission_ids(manifest("core:menu"));
  EXPECT_EQ(ids.front(), "allow-append");
  EXPECT_EQ(ids.back(), "deny-text");
  // True only when both ids are present and b comes directly after a. An id inserted between them
  // makes it false, which is stricter than asking which one comes first.
  auto before = [&](const std::vector<std::string>& list, const char* a, const char* b) {
    auto ia = std::find(list.begin(), list.end(), a), ib = std::find(list.begin(), list.end(), b);
    return ia != list.end() && ib != list.end() && ia + 1 == ib;
  };
  // "allow-remove" is a prefix of "allow-remove-at", and a prefix sorts before the longer string.
  EXPECT_TRUE(before(ids, "allow-remove", "allow-remove-at"));
  // The two ids first differ after "window", where one has "-" and the other "s". The hyphen has
  // the lower byte value, so the "window-menu" id comes first.
  EXPECT_TRUE(before(ids, "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"));
  EXPECT_TRUE(before(ids, "allow-is-checked", "allow-is-enabled"));
  EXPECT_TRUE(before(ids, "allow-is-enabled", "allow-items"));

  ids = permission_ids(manifest("core:window"));
  EXPECT_EQ(ids.front(), "allow-activity-name");
  EXPECT_EQ(ids.back(), "deny-unminimize");
  // The first four pairs are a prefix and its longer form. The last two differ at one letter:
  // "maximiza" sorts before "maximize", so "able" comes before "ed".
  for (auto [a, b] : {std::pair{"allow-set-focus", "allow-set-focusable"},
                      {"allow-set-fullscreen", "allow-set-fullscreen-on-monitor"},
                      {"allow-set-size", "allow-set-size-constraints"},
                      {"allow-set-title", "allow-set-title-bar-style"},
                      {"allow-is-maximizable", "allow-is-maximized"},
                      {"allow-is-minimizable", "allow-is-minimized"}})
    EXPECT_TRUE(before(ids, a, b)) << a << " then " << b;

  ids = permission_ids(manifest("core:app"));
  // Gives the index of an id, or the size of the list when the id is absent. It reads ids by
  // reference, so it searches whatever manifest was loaded last, here "core:app".
  auto pos = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  // Only relative order is asked for here, so other ids may stand between these without breaking
  // the test.
  EXPECT_LT(pos("allow-supports-multiple-windows"), pos("allow-toolkit-version"));
  EXPECT_LT(pos("allow-toolkit-version"), pos("allow-version"));
  EXPECT_EQ(permission_ids(manifest("core:path")).front(), "allow-basename");
  EXPECT_TRUE(manifest("core").permissions.empty());
}

// Members are kept as listed, not sorted: "allow-version" precedes "allow-name". The order is
// visible outside the manifest because core_default_command_keys() expands the members in this
// sequence.
TEST(GateTables, DefaultSetMembersKeepTheirOwnOrder) {
  using V = std::vector<std::string>;
  // The members of "core" are not permission ids but references of the form manifest:default, each
  // leading to the default set of another manifest.
  EXPECT_EQ(manifest("core").default_set->members,
            (V{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
               "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
               "core:tray:default"}));
  EXPECT_EQ(manifest("core:event").default_set->members,
            (V{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(manifest("core:app").default_set->members,
            (V{"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
               "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}));
  // For the long lists only the two ends are checked here; their sizes are checked in
  // ManifestKeysAndSizes.
  EXPECT_EQ(manifest("core:path").default_set->members.front(), "allow-resolve-directory");
  EXPECT_EQ(manifest("core:path").default_set->members.back(), "allow-is-absolute");
  EXPECT_EQ(manifest("core:menu").default_set->members.front(), "allow-new");
  EXPECT_EQ(manifest("core:menu").default_set->members.back(), "allow-set-icon");
  EXPECT_EQ(manifest("core:window").default_set->members.front(), "allow-get-all-windows");
  EXPECT_EQ(manifest("core:window").default_set->members.back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(manifest("core:webview").default_set->members,
            (V{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
               "allow-internal-toggle-devtools"}));
  EXPECT_EQ(manifest("notification").default_set->members.front(), "allow-is-permission-granted");
  EXPECT_EQ(manifest("notification").default_set->members.back(), "allow-permission-state");
  EXPECT_EQ(manifest("updater").default_set->members,
            (V{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  EXPECT_EQ(manifest("dialog").default_set->members, (V{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(manifest("autostart").default_set->members, (V{"allow-enable", "allow-disable", "allow-is-enabled"}));
  // Every member of a default set names a permission or set that exists.
  for (const auto& [key, m] : built_gate().manifests()) {
    // "core" is left out because its members point at other manifests, so looking them up among
    // its own permissions would fail for each one. LauncherHoldsExactlyTheCoreDefaultSet follows
    // those references instead.
    if (!m.default_set || key == "core") continue;
    for (const auto& member : m.default_set->members)
      EXPECT_TRUE(m.permissions.count(member)) << key << " lists unknown " << member;
  }
}

// The numbers depend on one another. The four groups hold 17 + 15 + 96 + 5 = 133 pairs of key and
// group, and with three grants per pair that makes 399. A change to one group therefore moves its
// own count, the grant total and the combinations below.
TEST(GateTables, GrantTableCounts) {
  const auto& table = built_gate().allowed();
  EXPECT_EQ(table.size(), 120u);
  std::size_t grants = 0;
  std::map<std::string, std::set<std::string>> per_group;
  for (const auto& [key, list] : table) {
    grants += list.size();
    // A set of keys is kept per group, so the three grants a group holds on one key count once.
    for (const auto& g : list) per_group[group_of(g)].insert(key);
  }
  EXPECT_EQ(grants, 399u);
  EXPECT_EQ(per_group["main"].size(), 17u);
  EXPECT_EQ(per_group["app-settings"].size(), 15u);
  EXPECT_EQ(per_group["kiv-launcher"].size(), 96u);
  EXPECT_EQ(per_group["game-*"].size(), 5u);
  // The four lookups above use operator[], which would add an absent group with an empty set. With
  // those sizes confirmed, a size of 4 shows that there is no fifth group.
  EXPECT_EQ(per_group.size(), 4u);
  EXPECT_TRUE(built_gate().denied().empty());
  EXPECT_TRUE(built_gate().command_scopes().empty());
  EXPECT_TRUE(built_gate().global_scopes().empty());
  EXPECT_TRUE(built_gate().checks_app_commands());

  // Keys per family.
  std::map<std::string, int> families;
  for (const auto& [key, list] : table) {
    // A key such as "plugin:menu|remove_at" is counted under "menu", while a key without a plugin,
    // such as "sign_in", leaves the optional empty and goes to "(app)".
    auto target = context::split_command_key(key);
    families[target.plugin ? *target.plugin : "(app)"]++;
  }
  // The counts add up to the 120 keys. "window" has 29, one more than the 28 members of its
  // default set, because "set_title" is granted to the settings window and not to the launcher.
  // The 9 of "kiv" are 4 launcher keys and 5 game keys.
  EXPECT_EQ(families, (std::map<std::string, int>{{"(app)", 18}, {"kiv", 9}, {"app", 8}, {"event", 4}, {"image", 5},
                                                  {"menu", 22}, {"tray", 12}, {"webview", 4}, {"window", 29},
                                                  {"path", 8}, {"resources", 1}}));

  // Combinations of groups: 92 launcher alone, 8 main alone, 6 settings alone,
  // 5 game alone, 5 settings and main, 4 settings, main and launcher.
  std::map<std::string, int> combos;
  for (const auto& [key, list] : table) {
    std::string combo;
    // Each group contributes three neighbouring grants, so reading every third one names each
    // group once. A key with nine grants is read at 0, 3 and 6 and gives
    // "app-settings;main;kiv-launcher;". If a group got a different number of grants, this step
    // would have to change.
    for (std::size_t i = 0; i < list.size(); i += 3) combo += group_of(list[i]) + ";";
    combos[combo]++;
  }
  EXPECT_EQ(combos, (std::map<std::string, int>{{"kiv-launcher;", 92},
                                                {"main;", 8},
                                                {"app-settings;", 6},
                                                {"game-*;", 5},
                                                {"app-settings;main;", 5},
                                                {"app-settings;main;kiv-launcher;", 4}}));
  // Application commands fall around the "plugin:" keys as byte order says.
  auto it = table.find("played_clear");
  // Needed before std::next, which must not be applied to the end iterator.
  ASSERT_NE(it, table.end());
  // "played_clear" sorts before "plugin:" because "a" is lower than "u" at the third letter, and
  // "sign_in" sorts after it. The plugin keys thus form one block with application commands on
  // both sides.
  EXPECT_EQ(std::next(it)->first.rfind("plugin:", 0), 0u);
  EXPECT_EQ(std::prev(table.find("sign_in"))->first.rfind("plugin:", 0), 0u);
}

// Order is part of the expectation: groups follow one another, and inside a group the local rule
// precedes its two remote patterns. Swapping two grants fails the test even if the same grants
// remain.
TEST(GateTables, GrantsOfAKeyAreStoredGroupByGroupLocalFirst) {
  struct Expected {
    const char* window;
    const char* pattern;  // nullptr: the local rule
  };
  // The lambda returns nothing because the ASSERT macros need a void function. A failed ASSERT
  // leaves only this call, so the remaining keys are still checked.
  auto check = [](const std::string& key, const std::vector<Expected>& expected) {
    const auto& list = built_gate().allowed().at(key);
    // Fatal because both lists are indexed by the same i below.
    ASSERT_EQ(list.size(), expected.size()) << key;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& g = list[i];
      // With exactly one window pattern per grant, group_of(), which reads only the first,
      // describes the whole grant.
      EXPECT_EQ(g.windows.size(), 1u);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id);
      EXPECT_EQ(group_of(g), expected[i].window) << key << " #" << i;
      if (expected[i].pattern) {
        EXPECT_EQ(g.origin.kind, context::OriginRule::Kind::Remote) << key << " #" << i;
        EXPECT_EQ(g.origin.text, expected[i].pattern) << key << " #" << i;
        // A remote rule keeps its text and a compiled pattern. The pointer is checked before use,
        // and the two texts must agree so that the rule shown is the rule applied.
        ASSERT_TRUE(g.origin.pattern);
        EXPECT_EQ(g.origin.pattern->text(), expected[i].pattern);
      } else {
        EXPECT_EQ(g.origin.kind, context::OriginRule::Kind::Local) << key << " #" << i;
      }
    }
  };
  // The settings patterns are limited to paths under /app-settings/, while those of the main
  // window cover the whole host. Both groups list the custom scheme first and its http form
  // second.
  const std::vector<Expected> settings = {{"app-settings", nullptr},
                                          {"app-settings", "zephrin://localhost/app-settings/*"},
                                          {"app-settings", "http://zephrin.localhost/app-settings/*"}};
  const std::vector<Expected> main = {
      {"main", nullptr}, {"main", "zephrin://localhost/*"}, {"main", "http://zephrin.localhost/*"}};
  const std::vector<Expected> launcher = {{"kiv-launcher", nullptr},
                                          {"kiv-launcher", "kiv-launcher://localhost/*"},
                                          {"kiv-launcher", "http://kiv-launcher.localhost/*"}};
  // Game windows are the group whose remote patterns accept a port wildcard, once for the host
  // name and once for the numeric loopback address, since a pattern for one does not match the
  // other.
  const std::vector<Expected> game = {
      {"game-*", nullptr}, {"game-*", "http://localhost:*/*"}, {"game-*", "http://127.0.0.1:*/*"}};
  // Joins the parts in argument order. Callers have to pass settings, main and launcher in that
  // sequence, because that is the stored order being checked.
  auto join = [](std::initializer_list<std::vector<Expected>> parts) {
    std::vector<Expected> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  check("update_install", join({settings, main}));
  check("sign_in", main);
  check("storage_info", settings);
  check("plugin:event|emit", join({settings, main, launcher}));
  check("plugin:event|listen", join({settings, main, launcher}));
  // Neighbouring command names go to different groups: the settings window may set a title and the
  // launcher may read one, and neither holds the other's key.
  check("plugin:window|set_title", settings);
  check("plugin:window|title", launcher);
  check("plugin:menu|remove_at", launcher);
  check("plugin:kiv|open_recent", launcher);
  check("plugin:kiv|job_progress", game);
  check("plugin:app|version", launcher);
  check("plugin:resources|close", launcher);
}

TEST(GateTables, NothingIsGrantedThatMustNotBe) {
  const auto& table = built_gate().allowed();
  // A permission in a manifest grants nothing by itself: "allow-new-game" exists in the "kiv"
  // manifest, yet "plugin:kiv|new_game" must have no entry in the table.
  for (const char* key : {"game_running", "games_downloads", "game_cancel", "plugin:kiv|new_game",
                          "plugin:app|exit", "plugin:window|close", "plugin:webview|print",
                          "plugin:webview|create_webview_window"})
    EXPECT_FALSE(table.count(key)) << key;
  // These five plugins have manifests with default sets but must have no grants at all. The prefix
  // ends in "|", so only the exact plugin name matches and not a longer name that begins the same
  // way.
  for (const auto& [key, list] : table)
    for (const char* plugin : {"autostart", "dialog", "notification", "opener", "updater"})
      EXPECT_NE(key.rfind(std::string("plugin:") + plugin + "|", 0), 0u) << key;
}

// Walks the "core" manifest's default set by hand and checks that the
// launcher's grants of the core families are exactly what it allows.
TEST(GateTables, LauncherHoldsExactlyTheCoreDefaultSet) {
  const auto& manifests = built_gate().manifests();
  std::set<std::string> allowed_by_core;
  for (const auto& member : manifests.at("core").default_set->members) {
    // Cuts at the last colon because the manifest name contains one itself: "core:path:default"
    // gives the key "core:path" and the set name "default".
    std::string key = member.substr(0, member.rfind(':'));
    ASSERT_EQ(member.substr(member.rfind(':') + 1), "default") << member;
    const auto& family = manifests.at(key);
    ASSERT_TRUE(family.default_set) << key;
    for (const auto& id : family.default_set->members) {
      const auto& p = family.permissions.at(id);
      // The walk only collects allowed commands. A deny in a default set would have to be
      // subtracted, so its absence is checked here.
      EXPECT_TRUE(p.deny.empty()) << key << ":" << id;
      // Dropping the five characters of "core:" turns the manifest name into the plugin name, so
      // "core:path" with "resolve_directory" becomes "plugin:path|resolve_directory".
      for (const auto& command : p.allow) allowed_by_core.insert("plugin:" + key.substr(5) + "|" + command);
    }
  }
  // The default members of the nine families add up to 8 + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 12 = 92,
  // so no two of them lead to the same key.
  EXPECT_EQ(allowed_by_core.size(), 92u);

  std::set<std::string> launcher_core;
  std::set<std::string> launcher_other;
  for (const auto& [key, list] : built_gate().allowed()) {
    // The whole list has to be searched, since the launcher's grants come last on a shared key:
    // for "plugin:event|emit" they begin at index 6.
    bool launcher = std::any_of(list.begin(), list.end(), [](const auto& g) { return group_of(g) == "kiv-launcher"; });
    if (!launcher) continue;
    (key.rfind("plugin:kiv|", 0) == 0 ? launcher_other : launcher_core).insert(key);
  }
  // Set equality works both ways: a missing core command fails, and so does an additional one
  // outside the "kiv" plugin.
  EXPECT_EQ(launcher_core, allowed_by_core);
  EXPECT_EQ(launcher_other, (std::set<std::string>{"plugin:kiv|forget", "plugin:kiv|open_game",
                                                   "plugin:kiv|open_recent", "plugin:kiv|recent"}));

  auto computed = context::core_default_command_keys(manifests);
  // The library's own expansion is compared with the walk above as a set, because the walk has
  // lost the order. The next line checks the order on its own: "core:path" is the first member of
  // "core", and its first member is "allow-resolve-directory".
  EXPECT_EQ(std::set<std::string>(computed.begin(), computed.end()), allowed_by_core);
  EXPECT_EQ(computed.front(), "plugin:path|resolve_directory");  // members expand in their own order
}

// Both levels of the expansion are tried: first a member of "core" whose manifest does not exist,
// then an existing manifest whose default set cannot be resolved. Each must throw rather than
// leave the member out of the result.
TEST(GateTables, ExpansionRefusesUnknownMembers) {
  context::ManifestMap manifests;
  context::PermissionManifest core;
  core.default_set = context::default_set({"core:missing:default"});
  manifests.emplace("core", core);
  EXPECT_THROW(context::core_default_command_keys(manifests), std::runtime_error);
  // Under the naming rule the command "a" gives "allow-a" and "deny-a", so "allow-b" has no
  // permission to resolve to.
  manifests.emplace("core:missing", context::rule_manifest({"a"}, {"allow-b"}));
  EXPECT_THROW(context::core_default_command_keys(manifests), std::runtime_error);
}

}  // namespace
