// Command gate decisions as the page bridge makes them (bridge::admitted:
// the calling page classed by its address, then CommandGate::admits), in
// nanoseconds per decision, for local and for remote pages. References in the
// same run: a plain std::map lookup of the same keys, and the same decisions
// made with the page's address parsed again for every grant it is tested
// against. Each figure is the median of 7 alternating rounds. Goal: a remote
// page's decision in at most 200 ns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands/bridge.hpp"
#include "context/acl_tables.hpp"
#include "runs.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kLocalSchemes = {"zephrin", "kiv-launcher"};

// The decision with the address parsed once per grant (context::matches):
// the check as it stands in the rules, without the bridge's shortcuts.
bool per_grant(const context::CommandGate& gate, const platform::Call& call) {
  context::CallOrigin origin = context::classify_origin(call.url, kLocalSchemes);
  if (auto d = gate.denied().find(call.key); d != gate.denied().end()) {
    for (const auto& grant : d->second)
      if (context::matches(grant.origin, origin)) return false;
  }
  auto a = gate.allowed().find(call.key);
  if (a == gate.allowed().end()) return false;
  for (const auto& grant : a->second) {
    if (!context::matches(grant.origin, origin)) continue;
    // The window's one webview carries the window's label.
    for (const auto& g : grant.webviews)
      if (g.matches(call.label)) return true;
    for (const auto& g : grant.windows)
      if (g.matches(call.label)) return true;
  }
  return false;
}

// Nanoseconds per decision over `calls`, for at least 100 ms.
template <class F>
double ns_per_call(const std::vector<platform::Call>& calls, F&& decide, std::size_t& sink) {
  std::size_t rounds = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(100)) {
    for (const auto& c : calls) sink += decide(c) ? 1 : 0;
    ++rounds;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(rounds * calls.size());
}

platform::Call call(const std::string& key, const std::string& window, const std::string& url) {
  platform::Call c;
  c.key = key;
  c.label = window;
  c.url = url;
  return c;
}

}  // namespace

int main() {
  const context::CommandGate gate = context::build_gate();
  // Every key of the table and a few refused ones, from the four kinds of
  // window, on local pages and on remote ones: pages the grants admit (the
  // editor's server, the http forms of the Hub) and pages of other sites.
  const std::vector<std::string> windows = {"main", "app-settings", "kiv-launcher", "game-0123456789abcdef"};
  const std::vector<std::string> local = {"zephrin://localhost/library?tab=installed", "kiv-launcher://localhost/"};
  const std::vector<std::string> remote = {"http://127.0.0.1:5173/editor/index.html?x=1",
                                           "http://localhost:40123/",
                                           "http://zephrin.localhost/app-settings/general",
                                           "http://zephrin.localhost/games/abc",
                                           "https://elsewhere.example/some/page.html#top"};
  std::vector<std::string> keys;
  for (const auto& [key, grants] : gate.allowed()) keys.push_back(key);
  keys.insert(keys.end(), {"game_running", "plugin:kiv|new_game", "plugin:opener|open_url"});

  std::vector<platform::Call> local_calls, remote_calls;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (const auto& window : windows) {
      local_calls.push_back(call(keys[i], window, local[i % local.size()]));
      remote_calls.push_back(call(keys[i], window, remote[i % remote.size()]));
    }
  }

  std::map<std::string, bool> plain;
  for (const auto& k : keys) plain[k] = true;

  // The fast check and the per-grant one must agree on every call.
  std::size_t admitted = 0;
  for (const auto* set : {&local_calls, &remote_calls}) {
    for (const auto& c : *set) {
      bool a = bridge::admitted(gate, kLocalSchemes, c);
      if (a != per_grant(gate, c)) {
        std::fprintf(stderr, "the decisions differ for %s from %s on %s\n", c.key.c_str(), c.label.c_str(),
                     c.url.c_str());
        return 1;
      }
      admitted += a ? 1 : 0;
    }
  }

  std::size_t sink = 0;
  std::vector<double> map_ns, local_ns, remote_ns, local_plain_ns, remote_plain_ns;
  auto lookup = [&](const platform::Call& c) { return plain.find(c.key) != plain.end(); };
  auto bridge_check = [&](const platform::Call& c) { return bridge::admitted(gate, kLocalSchemes, c); };
  auto plain_check = [&](const platform::Call& c) { return per_grant(gate, c); };
  for (int round = 0; round < 7; ++round) {
    map_ns.push_back(ns_per_call(remote_calls, lookup, sink));
    local_ns.push_back(ns_per_call(local_calls, bridge_check, sink));
    remote_ns.push_back(ns_per_call(remote_calls, bridge_check, sink));
    local_plain_ns.push_back(ns_per_call(local_calls, plain_check, sink));
    remote_plain_ns.push_back(ns_per_call(remote_calls, plain_check, sink));
  }
  double m = bench::median(map_ns), l = bench::median(local_ns), r = bench::median(remote_ns);
  double lp = bench::median(local_plain_ns), rp = bench::median(remote_plain_ns);

  std::printf("calls: %zu local, %zu remote, %zu admitted (sink %zu); medians of 7 alternating rounds\n",
              local_calls.size(), remote_calls.size(), admitted, sink % 2);
  std::printf("std::map lookup of the key:          %7.1f ns\n", m);
  std::printf("local pages,  bridge::admitted:       %7.1f ns (%.1fx the map lookup)\n", l, l / m);
  std::printf("remote pages, bridge::admitted:       %7.1f ns (%.1fx the map lookup; goal <= 200 ns: %s)\n", r,
              r / m, r <= 200 ? "met" : "NOT met");
  std::printf("local pages,  address parsed per grant: %5.1f ns (bridge/this %.2f)\n", lp, l / lp);
  std::printf("remote pages, address parsed per grant: %5.1f ns (bridge/this %.2f)\n", rp, r / rp);
  return 0;
}
