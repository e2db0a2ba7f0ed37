/*
 * Decides whether a call from a page may run a command. A page address is first classed as local
 * or remote, then the command key is looked up and the window and webview labels and the origin
 * are tested against its grants, with a matching denial overriding them. The constructor sorts
 * both grant tables into rules_ once, and admits() answers from that index, while resolve() walks
 * the stored tables and returns the matching grants. Both paths must keep giving the same verdict,
 * so a change to one belongs in the other too.
 */
#include "context/gate.hpp"

#include <algorithm>
#include <cctype>

namespace context {

OriginRule OriginRule::remote(std::string pattern_text) {
  OriginRule rule;
  rule.kind = Kind::Remote;
  // Must come before the move below, which leaves pattern_text unspecified.
  rule.pattern = std::make_shared<const UrlPattern>(pattern_text);
  rule.text = std::move(pattern_text);
  return rule;
}

// The two kinds never cross: a local rule does not match a remote page, nor a remote rule a local
// one.
bool matches(const OriginRule& rule, const CallOrigin& origin) {
  if (rule.kind == OriginRule::Kind::Local) return origin.local;
  return !origin.local && rule.pattern && rule.pattern->matches(origin.url);
}

// The returned url views page_url, so the caller's text must outlive the result. An address
// without a colon has no scheme and counts as remote.
PageOrigin classify_page(std::string_view page_url, const std::vector<std::string>& registered_schemes) {
  std::size_t colon = page_url.find(':');
  if (colon != std::string_view::npos) {
    std::string_view scheme = page_url.substr(0, colon);
    for (const auto& s : registered_schemes) {
      if (s.size() == scheme.size() &&
          std::equal(scheme.begin(), scheme.end(), s.begin(), [](char page, char registered) {
            return (page >= 'A' && page <= 'Z' ? static_cast<char>(page - 'A' + 'a') : page) == registered;
          })) {
        return {true, {}};
      }
    }
  }
  return {false, page_url};
}

CallOrigin classify_origin(const std::string& page_url, const std::vector<std::string>& registered_schemes) {
  if (classify_page(page_url, registered_schemes).local) return CallOrigin::Local();
  return CallOrigin::Remote(page_url);
}

// "plugin:event|listen" gives plugin "event" and name "listen". Without a bar the name is empty,
// and text from a second bar on is dropped.
CommandTarget split_command_key(const std::string& key) {
  static constexpr std::string_view prefix = "plugin:";
  if (key.compare(0, prefix.size(), prefix) != 0) return {std::nullopt, key};
  std::size_t bar = key.find('|', prefix.size());
  if (bar == std::string::npos) return {key.substr(prefix.size()), std::string()};
  std::size_t end = key.find('|', bar + 1);
  return {key.substr(prefix.size(), bar - prefix.size()),
          key.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1)};
}

std::string not_allowed_message(const std::string& key) { return "Command " + key + " not allowed by ACL"; }
std::string not_found_message(const std::string& name) { return "Command " + name + " not found"; }

// rules_ is built from the members, not the moved-from parameters, which works because it is
// declared after allowed_ and denied_ in the class.
CommandGate::CommandGate(ManifestMap manifests, GrantTable allowed, GrantTable denied,
                         std::map<std::uint64_t, ResolvedScope> command_scopes,
                         std::map<std::string, ResolvedScope> global_scopes, bool checks_app_commands)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      checks_app_commands_(checks_app_commands),
      rules_(sort_rules(allowed_, denied_)) {}

namespace {

// One call's origin, with a remote page's address split at most once for all
// the URL patterns it is tested against.
class Caller {
 public:
  explicit Caller(const CallOrigin& origin) : origin_(origin) {}

  bool matches(const OriginRule& rule) {
    if (rule.kind == OriginRule::Kind::Local) return origin_.local;
    if (origin_.local || !rule.pattern) return false;
    // Split on the first remote pattern tested and kept for the later ones; a local call never
    // gets here.
    if (!address_) address_.emplace(origin_.url);
    return rule.pattern->matches(*address_);
  }

 private:
  // Held by reference, so a Caller must not outlive the origin it was built from.
  const CallOrigin& origin_;
  std::optional<UrlComponents> address_;
};

bool labels_match(const std::vector<Glob>& windows, const std::vector<Glob>& webviews, const std::string& window,
                  const std::string& webview) {
  // One match in either list is enough. Two empty lists match no window at all.
  return std::any_of(webviews.begin(), webviews.end(), [&](const Glob& g) { return g.matches(webview); }) ||
         std::any_of(windows.begin(), windows.end(), [&](const Glob& g) { return g.matches(window); });
}

bool labels_match(const CommandGrant& grant, const std::string& window, const std::string& webview) {
  return labels_match(grant.windows, grant.webviews, window, webview);
}

// Whether the grant admits the call. The labels are looked at first: they
// cost less than a URL pattern and rule out most grants of a key.
bool selects(const CommandGrant& grant, const std::string& window, const std::string& webview, Caller& caller) {
  return labels_match(grant, window, webview) && caller.matches(grant.origin);
}

bool same_texts(const std::vector<Glob>& a, const std::vector<Glob>& b) {
  // Order counts: the same globs in another order compare as different, which only costs an extra
  // entry in sort_rules().
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Glob& x, const Glob& y) { return x.text() == y.text(); });
}

// Denials look at the origin only.
bool denied_by(const GrantTable& denied, const std::string& key, Caller& caller) {
  auto d = denied.find(key);
  if (d == denied.end()) return false;
  return std::any_of(d->second.begin(), d->second.end(),
                     [&](const CommandGrant& grant) { return caller.matches(grant.origin); });
}

}  // namespace

std::optional<std::vector<CommandGrant>> CommandGate::resolve(const std::string& key, const std::string& window,
                                                              const std::string& webview,
                                                              const CallOrigin& origin) const {
  Caller caller(origin);
  // Denials come first, so one matching denial beats any number of grants, whatever the window.
  if (denied_by(denied_, key, caller)) return std::nullopt;
  auto a = allowed_.find(key);
  if (a == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> selected;
  for (const auto& grant : a->second)
    if (selects(grant, window, webview, caller)) selected.push_back(grant);
  if (selected.empty()) return std::nullopt;
  return selected;
}

// Turns the tables into one KeyRules per key. A key that is only denied also gets an entry, but
// with empty grant lists it admits nothing.
std::unordered_map<std::string, CommandGate::KeyRules> CommandGate::sort_rules(const GrantTable& allowed,
                                                                              const GrantTable& denied) {
  std::unordered_map<std::string, KeyRules> rules;
  for (const auto& [key, grants] : denied) {
    KeyRules& r = rules[key];
    for (const auto& grant : grants) {
      if (grant.origin.kind == OriginRule::Kind::Local) {
        r.denied_locally = true;
      } else if (grant.origin.pattern) {
        r.remote_denials.push_back(grant.origin.pattern);
      }
    }
  }
  for (const auto& [key, grants] : allowed) {
    KeyRules& r = rules[key];
    for (const auto& grant : grants) {
      bool local = grant.origin.kind == OriginRule::Kind::Local;
      if (!local && !grant.origin.pattern) continue;
      auto& list = local ? r.local : r.remote;
      // Grants with equal labels share an entry, so their labels are tested once per call. Two
      // remote grants for "main" with different URL patterns become one entry holding two
      // patterns.
      auto same = std::find_if(list.begin(), list.end(), [&](const LabelledRules& l) {
        return same_texts(l.windows, grant.windows) && same_texts(l.webviews, grant.webviews);
      });
      // insert may reallocate the list, so the iterator it returns replaces the old one.
      if (same == list.end()) same = list.insert(list.end(), LabelledRules{grant.windows, grant.webviews, {}});
      if (!local) same->patterns.push_back(grant.origin.pattern);
    }
  }
  return rules;
}

bool CommandGate::remote_admitted(const KeyRules& rules, const std::string& window, const std::string& webview,
                                  std::string_view url) {
  // The labels first: they cost less than splitting the address, and rule
  // out most of a key's grants.
  std::optional<UrlComponents> address;
  bool allowed = false;
  for (const auto& l : rules.remote) {
    if (!labels_match(l.windows, l.webviews, window, webview)) continue;
    if (!address) {
      address.emplace(url);
      if (!address->valid()) return false;  // no pattern matches it
    }
    allowed = std::any_of(l.patterns.begin(), l.patterns.end(),
                          [&](const std::shared_ptr<const UrlPattern>& p) { return p->matches(*address); });
    if (allowed) break;
  }
  if (!allowed) return false;
  // address is set by now, since allowed only turns true after the split. Testing denials last
  // gives the same answer as testing them first.
  return std::none_of(rules.remote_denials.begin(), rules.remote_denials.end(),
                      [&](const std::shared_ptr<const UrlPattern>& p) { return p->matches(*address); });
}

bool CommandGate::admits(const std::string& key, const std::string& window, const std::string& webview,
                         PageOrigin origin) const {
  // Returns before the lookup, so neither grants nor denials are consulted for these calls.
  if (!checks_app_commands_ && origin.local && key.compare(0, 7, "plugin:") != 0) return true;
  // The same decision as resolve(), from the key's sorted grants.
  auto found = rules_.find(key);
  if (found == rules_.end()) return false;
  const KeyRules& rules = found->second;
  if (!origin.local) return remote_admitted(rules, window, webview, origin.url);
  if (rules.denied_locally) return false;
  return std::any_of(rules.local.begin(), rules.local.end(), [&](const LabelledRules& l) {
    return labels_match(l.windows, l.webviews, window, webview);
  });
}

bool CommandGate::admits(const std::string& key, const std::string& window, const std::string& webview,
                         const CallOrigin& origin) const {
  // The view into origin.url is valid for the whole call, as origin outlives it.
  return admits(key, window, webview, PageOrigin{origin.local, origin.url});
}

}  // namespace context
