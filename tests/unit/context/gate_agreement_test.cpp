// The gate's decision, however it is reached, agrees with the plain reading of
// the grants: a denial whose origin rule matches refuses, otherwise a grant
// whose labels and origin rule both match admits. The reading below parses
// the page's address anew for every rule it tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "context/acl_tables.hpp"

namespace {

using context::CallOrigin;
using context::CommandGate;
using context::CommandGrant;
using context::OriginRule;

const std::vector<std::string> kLocalSchemes = {"zephrin", "kiv-launcher"};

bool by_each_grant(const CommandGate& gate, const std::string& key, const std::string& window,
                   const std::string& webview, const CallOrigin& origin) {
  if (!gate.checks_app_commands() && origin.local && key.rfind("plugin:", 0) != 0) return true;
  if (auto d = gate.denied().find(key); d != gate.denied().end()) {
    for (const auto& grant : d->second)
      if (context::matches(grant.origin, origin)) return false;
  }
  auto a = gate.allowed().find(key);
  if (a == gate.allowed().end()) return false;
  for (const auto& grant : a->second) {
    bool labels = false;
    for (const auto& g : grant.webviews) labels = labels || g.matches(webview);
    for (const auto& g : grant.windows) labels = labels || g.matches(window);
    if (labels && context::matches(grant.origin, origin)) return true;
  }
  return false;
}

// Addresses that a parser can read in more than one way: case, default and
// zero-led ports, "\" before the query, dot segments, user information, IPv6
// hosts, and texts that are no address at all.
const std::vector<std::string> kPages = {
    "zephrin://localhost/",
    "ZEPHRIN://localhost/app-settings/x",
    "kiv-launcher://localhost/",
    "Kiv-Launcher://LOCALHOST/",
    "http://zephrin.localhost/",
    "HTTP://Zephrin.LocalHost/games/abc",
    "http://zephrin.localhost:80/x",
    "http://zephrin.localhost:0080/x",
    "http://zephrin.localhost:8080/x",
    "http://kiv-launcher.localhost/",
    "http://kiv-launcher.localhost.evil.test/",
    "http://localhost:5173/",
    "http://LOCALHOST:5173/editor/",
    "http://localhost/",
    "http://127.0.0.1:40123/a?b#c",
    "http://127.0.0.1/",
    "http://127.0.0.1.evil.test:80/",
    "http:\\\\127.0.0.1:5173\\editor\\index.html",
    "http:127.0.0.1:5173/x",
    "http://127.0.0.1:5173/a/../../b/./c",
    "http://evil.test@127.0.0.1:5173/",
    "http://127.0.0.1:5173@evil.test/",
    "http://user:pass@zephrin.localhost/",
    "https://site.test/",
    "HTTPS://SITE.TEST/ok",
    "https://site.test:443/ok",
    "https://site.test:0443/ok",
    "https://site.test:8443/ok",
    "https://site.test/bad/1",
    "https://site.test/ok/../bad/1",
    "https://site.test/bad/../ok",
    "https://site.test\\bad\\1",
    "https://site.test/ok?/bad/1",
    "https://u:p@site.test/ok",
    "https://other.test/ok",
    "http://[::1]:8080/x",
    "http://[::1]/x",
    "http://[::1/x",
    "http://[::1]x/",
    "http://h:70000/",
    "http://h:8o/",
    "http://",
    "about:blank",
    "data:text/html,hi",
    "1http://site.test/",
    ":site.test",
    "not an address",
    "",
};

const std::vector<std::string> kWindows = {"main", "app-settings", "kiv-launcher", "game-0123456789abcdef", "w",
                                           "panel-1", "other"};

CommandGrant grant(const char* window, OriginRule rule) {
  CommandGrant g;
  g.windows.emplace_back(window);
  g.origin = std::move(rule);
  return g;
}

// Keys with no grants, with only local grants, with remote ones, with
// denials of either kind, with webview patterns, and a remote rule without a
// pattern (which admits nothing).
CommandGate small_gate(bool checks_app_commands) {
  context::GrantTable allowed, denied;
  allowed["plugin:t|both"] = {grant("w", OriginRule::local()), grant("w", OriginRule::remote("https://site.test/*")),
                              grant("game-*", OriginRule::remote("http://*:8080/*")),
                              grant("w", OriginRule::remote("http://user:*@zephrin.localhost/*"))};
  denied["plugin:t|both"] = {grant("nobody", OriginRule::remote("https://site.test/bad/*"))};
  allowed["plugin:t|local_only"] = {grant("w", OriginRule::local()), grant("game-*", OriginRule::local())};
  allowed["plugin:t|denied_locally"] = {grant("w", OriginRule::local()),
                                        grant("w", OriginRule::remote("https://*"))};
  denied["plugin:t|denied_locally"] = {grant("w", OriginRule::local())};
  allowed["plugin:t|denied_remotely"] = {grant("*", OriginRule::local()), grant("*", OriginRule::remote("*://*"))};
  denied["plugin:t|denied_remotely"] = {grant("w", OriginRule::remote("*://*"))};
  denied["plugin:t|only_denied"] = {grant("w", OriginRule::remote("https://*"))};
  CommandGrant no_pattern;
  no_pattern.windows.emplace_back("*");
  no_pattern.origin.kind = OriginRule::Kind::Remote;
  allowed["plugin:t|no_pattern"] = {no_pattern};
  CommandGrant by_webview = grant("nothing", OriginRule::remote("http://*.localhost/*"));
  by_webview.webviews.emplace_back("panel-*");
  allowed["plugin:t|panel"] = {by_webview, grant("panel-*", OriginRule::local())};
  allowed["app_cmd"] = {grant("w", OriginRule::local()), grant("w", OriginRule::remote("https://site.test/*"))};
  return CommandGate({}, std::move(allowed), std::move(denied), {}, {}, checks_app_commands);
}

std::vector<std::string> keys_of(const CommandGate& gate) {
  std::vector<std::string> keys;
  for (const auto& [key, grants] : gate.allowed()) keys.push_back(key);
  for (const auto& [key, grants] : gate.denied()) keys.push_back(key);
  keys.insert(keys.end(), {"plugin:t|no_grants", "no_grants", "plugin:kiv|new_game", "game_running", ""});
  return keys;
}

// Every key, window and page: admits() agrees with the plain reading and
// with resolve(), both from the page's address and from a copied origin.
void expect_agreement(const CommandGate& gate) {
  int admitted = 0, refused = 0;
  for (const auto& key : keys_of(gate)) {
    for (const auto& window : kWindows) {
      for (const auto& url : kPages) {
        CallOrigin origin = context::classify_origin(url, kLocalSchemes);
        context::PageOrigin page = context::classify_page(url, kLocalSchemes);
        bool expected = by_each_grant(gate, key, window, window, origin);
        EXPECT_EQ(gate.admits(key, window, window, origin), expected) << key << " from " << window << " on " << url;
        EXPECT_EQ(gate.admits(key, window, window, page), expected) << key << " from " << window << " on " << url;
        if (gate.checks_app_commands() || !origin.local || key.rfind("plugin:", 0) == 0) {
          EXPECT_EQ(gate.resolve(key, window, window, origin).has_value(), expected)
              << key << " from " << window << " on " << url;
        }
        (expected ? admitted : refused)++;
      }
      // A webview labelled apart from its window.
      for (const auto& url : {std::string("http://zephrin.localhost/"), std::string("zephrin://localhost/")}) {
        CallOrigin origin = context::classify_origin(url, kLocalSchemes);
        bool expected = by_each_grant(gate, key, "other", window, origin);
        EXPECT_EQ(gate.admits(key, "other", window, context::classify_page(url, kLocalSchemes)), expected)
            << key << " from webview " << window << " on " << url;
      }
    }
  }
  // The tables are not vacuous: both answers occur.
  EXPECT_GT(admitted, 0);
  EXPECT_GT(refused, 0);
}

TEST(GateAgreement, TheBuiltTablesDecideAsTheirGrantsRead) { expect_agreement(context::build_gate()); }

TEST(GateAgreement, DenialsLocalOnlyKeysAndRulesWithoutPatterns) {
  expect_agreement(small_gate(true));
  expect_agreement(small_gate(false));
}

TEST(GateAgreement, TrickyAddressesOfTheSmallGate) {
  const CommandGate gate = small_gate(true);
  struct Case {
    const char* key;
    const char* window;
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:t|both", "w", "https://site.test/ok", true},
      {"plugin:t|both", "w", "HTTPS://SITE.TEST/ok", true},
      {"plugin:t|both", "w", "https://site.test:443/ok", true},
      {"plugin:t|both", "w", "https://site.test:8443/ok", false},
      {"plugin:t|both", "w", "https://site.test/bad/1", false},
      {"plugin:t|both", "w", "https://site.test/ok/../bad/1", false},
      {"plugin:t|both", "w", "https://site.test\\bad\\1", false},
      {"plugin:t|both", "w", "https://site.test/bad/../ok", true},
      {"plugin:t|both", "w", "https://site.test/ok?/bad/1", true},
      {"plugin:t|both", "w", "http://user:x@zephrin.localhost/", true},
      {"plugin:t|both", "w", "http://zephrin.localhost/", false},
      {"plugin:t|both", "game-1", "http://[::1]:8080/x", true},
      {"plugin:t|both", "game-1", "http://[::1]/x", false},
      {"plugin:t|both", "game-1", "http://[::1/x", false},
      {"plugin:t|both", "w", "zephrin://localhost/", true},
      {"plugin:t|both", "other", "https://site.test/ok", false},
      {"plugin:t|local_only", "w", "zephrin://localhost/", true},
      {"plugin:t|local_only", "w", "https://site.test/ok", false},
      {"plugin:t|denied_locally", "w", "zephrin://localhost/", false},
      {"plugin:t|denied_locally", "w", "https://site.test/", true},
      {"plugin:t|denied_remotely", "other", "https://site.test/", false},
      {"plugin:t|denied_remotely", "other", "not an address", false},
      {"plugin:t|denied_remotely", "other", "zephrin://localhost/", true},
      {"plugin:t|only_denied", "w", "https://site.test/", false},
      {"plugin:t|no_pattern", "w", "https://site.test/", false},
      {"plugin:t|no_grants", "w", "https://site.test/", false},
      {"plugin:t|panel", "panel-2", "http://a.localhost/", true},
      {"plugin:t|panel", "panel-2", "zephrin://localhost/", true},
      {"app_cmd", "w", "https://site.test/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.admits(c.key, c.window, c.window, context::classify_page(c.url, kLocalSchemes)), c.admitted)
        << c.key << " from " << c.window << " on " << c.url;
  }
}

TEST(GateAgreement, APageIsClassedWithoutCopyingItsAddress) {
  const std::string url = "https://a.rather.long.host.name.test/with/a/path?and=a&query#and-a-hash";
  context::PageOrigin page = context::classify_page(url, kLocalSchemes);
  EXPECT_FALSE(page.local);
  EXPECT_EQ(page.url.data(), url.data());
  EXPECT_EQ(page.url.size(), url.size());
  EXPECT_TRUE(context::classify_page("Zephrin://localhost/", kLocalSchemes).local);
  EXPECT_FALSE(context::classify_page("zephrinx://localhost/", kLocalSchemes).local);
  EXPECT_FALSE(context::classify_page("", kLocalSchemes).local);
}

// The gate is a value: a copy decides as the original does, also after the
// original is gone.
TEST(GateAgreement, ACopiedOrMovedGateDecidesAlike) {
  auto original = std::make_unique<CommandGate>(small_gate(true));
  CommandGate copy = *original;
  CommandGate moved = std::move(*original);
  original.reset();
  expect_agreement(copy);
  expect_agreement(moved);
  copy = small_gate(false);
  expect_agreement(copy);
}

}  // namespace
