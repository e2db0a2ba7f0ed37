/*
 * Holds the application's fixed names and settings and turns them into the configuration and the
 * package details. It also parses, prints and orders semantic versions. Parsing works on views
 * into the given text and throws at the first fault, quoting the whole text with the reason.
 * Comparing relies on what parsing refuses, such as leading zeros, so a SemVer filled in by hand
 * must keep the same rules. The service host feeds both the default remote and the updater's
 * endpoint.
 */
#include "context/config.hpp"

#include <stdexcept>

#ifndef ZEPHRIN_IDENTIFIER
#define ZEPHRIN_IDENTIFIER "dev.zephrin.hub01"
#endif
#ifndef ZEPHRIN_SERVICE_HOST
#define ZEPHRIN_SERVICE_HOST "hub.zephrin.dev"
#endif
#ifndef ZEPHRIN_UPDATER_PUBKEY
#define ZEPHRIN_UPDATER_PUBKEY ""
#endif

namespace context {
namespace {

// The built-in update verification key: Base64 of a minisign public-key file.
// Deployments set their own with the ZEPHRIN_UPDATER_PUBKEY build setting.
constexpr const char* kDefaultUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzhBQzg5OEVBMkNDMDk2QwpSV1JzQ2N5aWpvbXN5QmQyZjREZE8wZHJR"
    "Q3UxRE13RUtVU0FPT0M5bzlxTEp3SnNkWVBrYXB5bAo=";

// Goes into the configuration as text but is parsed for the package details, so it must be a valid
// semantic version or building the package throws.
constexpr const char* kVersion = "0.4.0";
constexpr const char* kProductName = "Zephrin";
constexpr const char* kDescription =
    "Zephrin for desktop: the Hub in a native window, with games downloaded to play offline.";

// The ASCII ranges are written out so that the locale has no influence on what a version may
// contain.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

[[noreturn]] void semver_error(const std::string& text, const std::string& why) {
  throw std::runtime_error("invalid semantic version `" + text + "`: " + why);
}

std::uint64_t parse_number(const std::string& text, std::string_view part, const char* what) {
  if (part.empty()) semver_error(text, std::string("empty ") + what + " version number");
  // A lone `0` is valid, `01` is not.
  if (part.size() > 1 && part[0] == '0') semver_error(text, std::string("leading zero in ") + what + " version number");
  std::uint64_t n = 0;
  for (char c : part) {
    if (!is_digit(c)) semver_error(text, std::string("unexpected character in ") + what + " version number");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so n * 10 + d cannot wrap. With n at 1844674407370955161 a
    // final 5 still fits and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) semver_error(text, std::string(what) + " version number is too large");
    n = n * 10 + d;
  }
  return n;
}

// Splits at the dots and checks each piece: `rc.1` gives `rc` and `1`. An empty piece is an error,
// so `1.0.0-` and `1.0.0-a..b` both fail.
std::vector<std::string> parse_identifiers(const std::string& text, std::string_view part, bool pre) {
  const char* what = pre ? "pre-release identifier" : "build metadata identifier";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) semver_error(text, std::string("empty ") + what);
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) semver_error(text, std::string("unexpected character in ") + what);
      if (!is_digit(c)) numeric = false;
    }
    // Only pre-release identifiers are ranked as numbers, and compare needs them without leading
    // zeros to rank them by length. Build metadata may hold `007`.
    if (pre && numeric && id.size() > 1 && id[0] == '0')
      semver_error(text, "leading zero in numeric pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool all_digits(const std::string& s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

}  // namespace

SemVer SemVer::parse(const std::string& text) {
  std::string_view t = text;
  // Build metadata is cut off before the hyphen is looked for, since it may contain hyphens
  // itself: `1.2.3+a-b` has no pre-release.
  std::size_t plus = t.find('+');
  std::string_view core_pre = t.substr(0, plus);
  // The first hyphen starts the pre-release and later ones belong to it, so `1.0.0-a-b` has the
  // single identifier `a-b`.
  std::size_t dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);

  SemVer v;
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) semver_error(text, "expected three dot-separated numbers");
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) semver_error(text, "expected three dot-separated numbers");
  if (core.find('.', d2 + 1) != std::string_view::npos) semver_error(text, "unexpected character after patch version number");
  v.major = parse_number(text, core.substr(0, d1), "major");
  // For `1.20.3` the dots are at 1 and 4, so two characters from index 2 are taken: `20`.
  v.minor = parse_number(text, core.substr(d1 + 1, d2 - d1 - 1), "minor");
  v.patch = parse_number(text, core.substr(d2 + 1), "patch");
  if (dash != std::string_view::npos) v.pre = parse_identifiers(text, core_pre.substr(dash + 1), true);
  if (plus != std::string_view::npos) v.build = parse_identifiers(text, t.substr(plus + 1), false);
  return v;
}

// Catches the type that semver_error throws; other exceptions, such as a failed allocation, pass
// through.
std::optional<SemVer> SemVer::try_parse(const std::string& text) {
  try {
    return parse(text);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier is led in by the hyphen and later ones by a dot, so `rc` and `1` print as
  // `-rc.1`.
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

// Returns -1, 0 or 1. Build metadata is left out, so `1.0.0+a` and `1.0.0+b` compare equal
// although their texts differ.
int SemVer::compare(const SemVer& other) const {
  // Compares and does not subtract, because an unsigned difference would wrap instead of going
  // negative.
  auto cmp = [](std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int c = cmp(major, other.major)) return c;
  if (int c = cmp(minor, other.minor)) return c;
  if (int c = cmp(patch, other.patch)) return c;
  // A version with a pre-release ranks below the same version without one.
  if (pre.empty() || other.pre.empty()) return pre.empty() == other.pre.empty() ? 0 : pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const std::string& a = pre[i];
    const std::string& b = other.pre[i];
    bool an = all_digits(a), bn = all_digits(b);
    // Digits are compared as text and never converted, because parsing sets no upper limit on a
    // numeric pre-release identifier and a long one could overflow an integer.
    if (an && bn) {
      // No leading zeros: the longer number is the larger one.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (int c = a.compare(b)) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = a.compare(b)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: `1.0.0-rc` comes
  // before `1.0.0-rc.1`.
  return cmp(pre.size(), other.pre.size());
}

const char* identifier() { return ZEPHRIN_IDENTIFIER; }

std::string default_remote() { return std::string("https://") + ZEPHRIN_SERVICE_HOST; }

const char* updater_pubkey() {
  static constexpr const char* configured = ZEPHRIN_UPDATER_PUBKEY;
  return configured[0] ? configured : kDefaultUpdaterPubkey;
}

ApplicationConfig build_config() {
  ApplicationConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = identifier();
  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
  core::Json updater = core::Json::object();
  // The names in double braces stay in the text as they are; nothing here fills them in.
  updater["endpoints"] = core::Json::array(
      {std::string("https://") + ZEPHRIN_SERVICE_HOST + "/api/app-updates/{{target}}-{{arch}}/{{current_version}}"});
  updater["pubkey"] = updater_pubkey();
  updater["windows"] = core::Json{{"installMode", "passive"}};
  config.plugins.emplace("updater", std::move(updater));
  return config;
}

const char* version_text() { return kVersion; }

PackageDetails build_package() { return build_package(std::string(kVersion)); }

// Throws std::runtime_error when the version does not parse, before any package is returned.
PackageDetails build_package(const std::string& version) {
  PackageDetails package;
  package.name = kProductName;
  package.version = SemVer::parse(version);
  package.description = kDescription;
  package.package_name = "zephrin-desktop";
  return package;
}

}  // namespace context
