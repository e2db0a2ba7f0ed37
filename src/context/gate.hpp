#pragma once
// The command gate: permission manifests, the grant table, and the check that
// decides, for every command call of a page, whether this window showing this
// page may call this command.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/glob.hpp"
#include "context/url_pattern.hpp"
#include "core/json.hpp"

namespace context {

struct PermissionDef {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;  // bare command names
  std::vector<std::string> deny;
  std::optional<std::vector<core::Json>> scope_allow;
  std::optional<std::vector<core::Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSetDef {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // "allow-x" or "manifest:identifier"
};

struct PermissionManifest {
  std::optional<PermissionSetDef> default_set;
  std::map<std::string, PermissionDef> permissions;
  std::map<std::string, PermissionSetDef> sets;
  std::optional<core::Json> scope_schema;
};

// Where a granted call may come from.
struct OriginRule {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::shared_ptr<const UrlPattern> pattern;  // Remote only
  std::string text;                           // Remote only: the pattern's text

  static OriginRule local() { return {}; }
  static OriginRule remote(std::string pattern_text);  // parses; throws on a bad pattern
};

// The origin of one call: a local page, or a remote page with its full address.
struct CallOrigin {
  bool local = true;
  std::string url;
  static CallOrigin Local() { return {true, {}}; }
  static CallOrigin Remote(std::string url) { return {false, std::move(url)}; }
};

// The same, as the bridge holds it for the one decision it makes: a view of
// the calling page's address, which outlives the decision.
struct PageOrigin {
  bool local = true;
  std::string_view url;
};

bool matches(const OriginRule& rule, const CallOrigin& origin);

// Classes a calling page by its own address: a page of one of the URL schemes
// the application registered (compared in ASCII lower case) is local, every
// other page remote.
PageOrigin classify_page(std::string_view page_url, const std::vector<std::string>& registered_schemes);
CallOrigin classify_origin(const std::string& page_url, const std::vector<std::string>& registered_schemes);

// "plugin:NAME|COMMAND" names a plugin command; every other key is an
// application command under its whole key.
struct CommandTarget {
  std::optional<std::string> plugin;
  std::string name;
};
CommandTarget split_command_key(const std::string& key);

// The texts a page sees.
std::string not_allowed_message(const std::string& key);  // "Command {key} not allowed by ACL"
std::string not_found_message(const std::string& name);   // "Command {name} not found"

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  OriginRule origin;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>>;
using ManifestMap = std::map<std::string, PermissionManifest>;

struct ResolvedScope {
  std::vector<core::Json> allow;
  std::vector<core::Json> deny;
};

class CommandGate {
 public:
  CommandGate(ManifestMap manifests, GrantTable allowed, GrantTable denied,
              std::map<std::uint64_t, ResolvedScope> command_scopes,
              std::map<std::string, ResolvedScope> global_scopes, bool checks_app_commands);

  // The grants that admit the call, in stored order, or nullopt when none does.
  std::optional<std::vector<CommandGrant>> resolve(const std::string& key, const std::string& window,
                                                   const std::string& webview,
                                                   const CallOrigin& origin) const;

  // The whole decision for one call, as the page bridge asks it: an
  // application command from a local page passes unchecked only when the gate
  // does not check application commands; everything else must be admitted by
  // resolve(). It reads the key's grants as sorted when the gate was built:
  // a remote page is refused after the key's lookup when no remote grant's
  // labels match, and its address is split only then, once for all the
  // patterns it is tested against.
  bool admits(const std::string& key, const std::string& window, const std::string& webview,
              PageOrigin origin) const;
  bool admits(const std::string& key, const std::string& window, const std::string& webview,
              const CallOrigin& origin) const;

  const ManifestMap& manifests() const { return manifests_; }
  const GrantTable& allowed() const { return allowed_; }
  const GrantTable& denied() const { return denied_; }
  const std::map<std::uint64_t, ResolvedScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, ResolvedScope>& global_scopes() const { return global_scopes_; }
  bool checks_app_commands() const { return checks_app_commands_; }

 private:
  // Grants with the same label patterns, and the URL patterns of their
  // remote origin rules (none for local rules).
  struct LabelledRules {
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::vector<std::shared_ptr<const UrlPattern>> patterns;
  };
  // One key's grants, sorted by the kind of page they concern. A remote rule
  // without a pattern matches nothing and is left out.
  struct KeyRules {
    bool denied_locally = false;
    std::vector<std::shared_ptr<const UrlPattern>> remote_denials;
    std::vector<LabelledRules> local;
    std::vector<LabelledRules> remote;
  };
  static std::unordered_map<std::string, KeyRules> sort_rules(const GrantTable& allowed, const GrantTable& denied);
  static bool remote_admitted(const KeyRules& rules, const std::string& window, const std::string& webview,
                              std::string_view url);

  ManifestMap manifests_;
  GrantTable allowed_;
  GrantTable denied_;
  std::map<std::uint64_t, ResolvedScope> command_scopes_;
  std::map<std::string, ResolvedScope> global_scopes_;
  bool checks_app_commands_;
  std::unordered_map<std::string, KeyRules> rules_;
};

}  // namespace context
