// Command gate decisions as the page bridge makes them (bridge::admitted:
// the calling page classed by its address, then CommandGate::admits), for
// local and for remote pages, against references timed in the same rounds:
// one lookup of the same keys in a hash table of their own (the kind of
// table the gate keeps its grants in), and the same decisions made with the
// page's address parsed again for every grant it is tested against.
// Two mixes of remote calls: every key from every kind of window on pages the
// grants admit and on other sites' (most refused before the address is
// looked at), and what a remote page the grants admit sends (the calls its
// window may make, and one in ten that it may not).
// Each round times one pass over the calls of every kind, in turn, and the
// ratios are the medians of the rounds' own ratios, so that a load that
// comes and goes weighs on both sides of each. Goals, as ratios: a remote
// page's decision over the whole mix at most 8x one hash table lookup of its
// key (one hashed lookup of the key's grants as sorted when the gate was
// built, the labels, and, when a remote grant's labels match, the address
// split once, without copying it, for all its patterns: about 100 ns, four
// lookups in an ordered map, as a budget); over an admitted page's mix,
// where nearly every call has its address split and tested against up to
// three patterns, at most 25x; a local page's no slower than the per-grant
// check, within the 10% that code layout moves either of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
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

// Nanoseconds per decision over one pass of `calls`.
template <class F>
double ns_per_call(const std::vector<platform::Call>& calls, F&& decide, std::size_t& sink) {
  auto start = Clock::now();
  for (const auto& c : calls) sink += decide(c) ? 1 : 0;
  auto elapsed = Clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls.size());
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

  // What a remote page the grants admit sends: every call its window may
  // make from it, and after every nine of them one it may not.
  std::vector<platform::Call> admitted_calls, refused_calls, page_calls;
  for (const auto& c : remote_calls) {
    (bridge::admitted(gate, kLocalSchemes, c) ? admitted_calls : refused_calls).push_back(c);
  }
  for (std::size_t i = 0; i < admitted_calls.size(); ++i) {
    page_calls.push_back(admitted_calls[i]);
    if (i % 9 == 8) page_calls.push_back(refused_calls[(i / 9 * 37) % refused_calls.size()]);
  }
  // Repeated to the length of the whole mix, so that both passes are timed alike.
  for (std::size_t i = 0; page_calls.size() < remote_calls.size(); ++i) page_calls.push_back(page_calls[i]);

  std::unordered_map<std::string, bool> plain;
  for (const auto& k : keys) plain[k] = true;

  // The fast check and the per-grant one must agree on every call.
  std::size_t admitted[2] = {0, 0};
  for (const auto* set : {&local_calls, &remote_calls, &page_calls}) {
    for (const auto& c : *set) {
      bool a = bridge::admitted(gate, kLocalSchemes, c);
      if (a != per_grant(gate, c)) {
        std::fprintf(stderr, "the decisions differ for %s from %s on %s\n", c.key.c_str(), c.label.c_str(),
                     c.url.c_str());
        return 1;
      }
      if (set != &page_calls) admitted[set == &remote_calls] += a ? 1 : 0;
    }
  }

  std::size_t sink = 0;
  auto lookup = [&](const platform::Call& c) { return plain.find(c.key) != plain.end(); };
  auto bridge_check = [&](const platform::Call& c) { return bridge::admitted(gate, kLocalSchemes, c); };
  auto plain_check = [&](const platform::Call& c) { return per_grant(gate, c); };
  std::size_t page_admitted = 0;
  for (const auto& c : page_calls) page_admitted += bridge::admitted(gate, kLocalSchemes, c) ? 1 : 0;
  // The kinds of pass; each round runs them all, starting one further on.
  enum { kMap, kLocal, kRemote, kLocalPlain, kRemotePlain, kPage, kPageMap, kPagePlain, kKinds };
  auto pass = [&](int kind) {
    switch (kind) {
      case kMap: return ns_per_call(remote_calls, lookup, sink);
      case kPage: return ns_per_call(page_calls, bridge_check, sink);
      case kPageMap: return ns_per_call(page_calls, lookup, sink);
      case kPagePlain: return ns_per_call(page_calls, plain_check, sink);
      case kLocal: return ns_per_call(local_calls, bridge_check, sink);
      case kRemote: return ns_per_call(remote_calls, bridge_check, sink);
      case kLocalPlain: return ns_per_call(local_calls, plain_check, sink);
      default: return ns_per_call(remote_calls, plain_check, sink);
    }
  };
  const int rounds = 2001;
  std::vector<double> ns[kKinds];
  std::vector<double> remote_to_map, local_to_plain, remote_to_plain, page_to_map, page_to_plain;
  for (int k = 0; k < kKinds; ++k) pass(k);  // warm the caches once
  for (int round = 0; round < rounds; ++round) {
    double t[kKinds];
    for (int i = 0; i < kKinds; ++i) {
      int kind = (round + i) % kKinds;
      t[kind] = pass(kind);
      ns[kind].push_back(t[kind]);
    }
    remote_to_map.push_back(t[kRemote] / t[kMap]);
    local_to_plain.push_back(t[kLocal] / t[kLocalPlain]);
    remote_to_plain.push_back(t[kRemote] / t[kRemotePlain]);
    page_to_map.push_back(t[kPage] / t[kPageMap]);
    page_to_plain.push_back(t[kPage] / t[kPagePlain]);
  }
  double m = bench::median(ns[kMap]), l = bench::median(ns[kLocal]), r = bench::median(ns[kRemote]);
  double lp = bench::median(ns[kLocalPlain]), rp = bench::median(ns[kRemotePlain]);
  double r_m = bench::median(remote_to_map), l_lp = bench::median(local_to_plain);
  double r_rp = bench::median(remote_to_plain);
  double pm = bench::median(ns[kPageMap]), pg = bench::median(ns[kPage]), pp = bench::median(ns[kPagePlain]);
  double pg_pm = bench::median(page_to_map), pg_pp = bench::median(page_to_plain);

  std::printf("calls: %zu local (%zu admitted), %zu remote (%zu admitted); an admitted remote page's mix: %zu "
              "calls (%zu admitted) (sink %zu); %d rounds of one pass of each kind, medians\n",
              local_calls.size(), admitted[0], remote_calls.size(), admitted[1], page_calls.size(), page_admitted,
              sink % 2, rounds);
  std::printf("hash table lookup of the key:           %7.1f ns\n", m);
  std::printf("local pages,  bridge::admitted:         %7.1f ns\n", l);
  std::printf("remote pages, bridge::admitted:         %7.1f ns\n", r);
  std::printf("local pages,  address parsed per grant: %7.1f ns\n", lp);
  std::printf("remote pages, address parsed per grant: %7.1f ns\n", rp);
  std::printf("an admitted remote page's mix: lookup %.1f ns, bridge::admitted %.1f ns, parsed per grant %.1f ns\n",
              pm, pg, pp);
  std::printf("remote pages' decision: %.2fx one hash table lookup of the key (%.1f ns, %.1f ns; %s)\n", r_m, r, m,
              bench::goal_at_most(r_m, 8).c_str());
  std::printf("an admitted remote page's decision: %.2fx one hash table lookup of the key (%.1f ns, %.1f ns; %s)\n",
              pg_pm, pg, pm, bench::goal_at_most(pg_pm, 25).c_str());
  std::printf("local pages' decision: %.2fx the per-grant check (%.1f ns, %.1f ns; %s)\n", l_lp, l, lp,
              bench::goal_at_most(l_lp, 1.1).c_str());
  std::printf("  extra: remote pages' decision %.2fx the per-grant check (%.1f ns), an admitted remote page's %.2fx "
              "(%.1f ns)\n",
              r_rp, rp, pg_pp, pp);
  return 0;
}
