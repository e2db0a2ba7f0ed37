// URL patterns of the permission tables: the pattern on the first line, an
// address on the rest. The gate's decision for that address, with the
// pattern as a remote grant and as a denial, agrees with resolve() and with
// the pattern tested alone.
#include <stdexcept>

#include "context/gate.hpp"
#include "context/url_pattern.hpp"
#include "fuzz_support.hpp"

namespace {

context::CommandGrant grant(const char* window, context::OriginRule rule) {
  context::CommandGrant g;
  g.windows.emplace_back(window);
  g.origin = std::move(rule);
  return g;
}

void check_gate(const std::string& pattern_text, std::string_view url) {
  const std::vector<std::string> local_schemes = {"zephrin"};
  context::OriginRule rule = context::OriginRule::remote(pattern_text);
  context::GrantTable allowed, denied;
  allowed["plugin:f|granted"] = {grant("w", context::OriginRule::local()), grant("w", rule)};
  allowed["plugin:f|denied"] = {grant("w", context::OriginRule::remote("*://*"))};
  denied["plugin:f|denied"] = {grant("nobody", rule)};
  const context::CommandGate gate({}, std::move(allowed), std::move(denied), {}, {}, true);

  const std::string page(url);
  context::CallOrigin origin = context::classify_origin(page, local_schemes);
  context::PageOrigin view = context::classify_page(page, local_schemes);
  FUZZ_CHECK(view.local == origin.local);
  bool alone = context::matches(rule, origin);
  for (const char* key : {"plugin:f|granted", "plugin:f|denied"}) {
    bool admitted = gate.admits(key, "w", "w", view);
    FUZZ_CHECK(admitted == gate.resolve(key, "w", "w", origin).has_value());
    FUZZ_CHECK(admitted == gate.admits(key, "w", "w", origin));
    FUZZ_CHECK(!gate.admits(key, "x", "x", view));
    if (!origin.local) {
      bool any_address = context::matches(context::OriginRule::remote("*://*"), origin);
      FUZZ_CHECK(admitted == (key == std::string_view("plugin:f|granted") ? alone : any_address && !alone));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern_text, url] = fuzz::first_line(fuzz::text(data, size));
  try {
    context::UrlPattern pattern{std::string(pattern_text)};
    (void)pattern.matches(url);
    (void)pattern.matches(pattern_text);
  } catch (const std::runtime_error&) {
    return 0;  // a pattern this reader refuses
  }
  check_gate(std::string(pattern_text), url);
  return 0;
}
