#include "context/gate.hpp"

#include <algorithm>
#include <cctype>

namespace context {

OriginRule OriginRule::remote(std::string pattern_text) {
  OriginRule rule;
  rule.kind = Kind::Remote;
  rule.pattern = std::make_shared<const UrlPattern>(pattern_text);
  rule.text = std::move(pattern_text);
  return rule;
}

bool matches(const OriginRule& rule, const CallOrigin& origin) {
  if (rule.kind == OriginRule::Kind::Local) return origin.local;
  return !origin.local && rule.pattern && rule.pattern->matches(origin.url);
}

CallOrigin classify_origin(const std::string& page_url, const std::vector<std::string>& registered_schemes) {
  std::size_t colon = page_url.find(':');
  if (colon != std::string::npos) {
    // The scheme in lower case equals a registered one.
    std::string_view scheme(page_url.data(), colon);
    for (const auto& s : registered_schemes) {
      if (s.size() == scheme.size() &&
          std::equal(scheme.begin(), scheme.end(), s.begin(), [](char page, char registered) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(page))) == registered;
          })) {
        return CallOrigin::Local();
      }
    }
  }
  return CallOrigin::Remote(page_url);
}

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

CommandGate::CommandGate(ManifestMap manifests, GrantTable allowed, GrantTable denied,
                         std::map<std::uint64_t, ResolvedScope> command_scopes,
                         std::map<std::string, ResolvedScope> global_scopes, bool checks_app_commands)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)),
      checks_app_commands_(checks_app_commands) {}

namespace {

// One call's origin, with a remote page's address split at most once for all
// the URL patterns it is tested against.
class Caller {
 public:
  explicit Caller(const CallOrigin& origin) : origin_(origin) {}

  bool matches(const OriginRule& rule) {
    if (rule.kind == OriginRule::Kind::Local) return origin_.local;
    if (origin_.local || !rule.pattern) return false;
    if (!address_) address_.emplace(origin_.url);
    return rule.pattern->matches(*address_);
  }

 private:
  const CallOrigin& origin_;
  std::optional<UrlComponents> address_;
};

bool labels_match(const CommandGrant& grant, const std::string& window, const std::string& webview) {
  return std::any_of(grant.webviews.begin(), grant.webviews.end(),
                     [&](const Glob& g) { return g.matches(webview); }) ||
         std::any_of(grant.windows.begin(), grant.windows.end(), [&](const Glob& g) { return g.matches(window); });
}

// Whether the grant admits the call. The labels are looked at first: they
// cost less than a URL pattern and rule out most grants of a key.
bool selects(const CommandGrant& grant, const std::string& window, const std::string& webview, Caller& caller) {
  return labels_match(grant, window, webview) && caller.matches(grant.origin);
}

// The same decision for a local page, which no URL pattern admits: the
// origin rule's kind first, the labels after.
bool local_admitted(const GrantTable& allowed, const GrantTable& denied, const std::string& key,
                    const std::string& window, const std::string& webview) {
  auto local = [](const CommandGrant& grant) { return grant.origin.kind == OriginRule::Kind::Local; };
  if (auto d = denied.find(key); d != denied.end() && std::any_of(d->second.begin(), d->second.end(), local)) {
    return false;
  }
  auto a = allowed.find(key);
  if (a == allowed.end()) return false;
  return std::any_of(a->second.begin(), a->second.end(), [&](const CommandGrant& grant) {
    return local(grant) && labels_match(grant, window, webview);
  });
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
  if (denied_by(denied_, key, caller)) return std::nullopt;
  auto a = allowed_.find(key);
  if (a == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> selected;
  for (const auto& grant : a->second)
    if (selects(grant, window, webview, caller)) selected.push_back(grant);
  if (selected.empty()) return std::nullopt;
  return selected;
}

bool CommandGate::admits(const std::string& key, const std::string& window, const std::string& webview,
                         const CallOrigin& origin) const {
  if (!checks_app_commands_ && origin.local && key.compare(0, 7, "plugin:") != 0) return true;
  // The same decision as resolve(), without copying the grants.
  if (origin.local) return local_admitted(allowed_, denied_, key, window, webview);
  Caller caller(origin);
  if (denied_by(denied_, key, caller)) return false;
  auto a = allowed_.find(key);
  if (a == allowed_.end()) return false;
  return std::any_of(a->second.begin(), a->second.end(),
                     [&](const CommandGrant& grant) { return selects(grant, window, webview, caller); });
}

}  // namespace context
