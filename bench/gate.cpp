// Command gate decisions per second, against a plain std::map lookup of the
// same keys in the same run. Prints the figures and their ratio.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "context/acl_tables.hpp"

namespace {

struct Call {
  std::string key, window;
  context::CallOrigin origin;
};

template <class F>
double per_second(const std::vector<Call>& calls, F&& decide, std::size_t& admitted) {
  using clock = std::chrono::steady_clock;
  std::size_t rounds = 0;
  auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(500)) {
    for (const auto& c : calls) admitted += decide(c) ? 1 : 0;
    ++rounds;
    elapsed = clock::now() - start;
  }
  return static_cast<double>(rounds * calls.size()) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main() {
  const context::CommandGate gate = context::build_gate();
  const std::vector<std::string> remote = {"http://127.0.0.1:5173/editor/index.html?x=1",
                                           "http://zephrin.localhost/app-settings/general",
                                           "https://elsewhere.example/"};
  std::vector<Call> calls;
  // A mix like a session's: local pages of the four windows and a few remote
  // ones, over every key of the table and some refused ones.
  const std::vector<std::string> windows = {"main", "app-settings", "kiv-launcher", "game-0123456789abcdef"};
  std::vector<std::string> keys;
  for (const auto& [key, grants] : gate.allowed()) keys.push_back(key);
  keys.insert(keys.end(), {"game_running", "plugin:kiv|new_game", "plugin:opener|open_url"});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& window = windows[i % windows.size()];
    calls.push_back({keys[i], window, context::CallOrigin::Local()});
    calls.push_back({keys[i], window, context::CallOrigin::Remote(remote[i % remote.size()])});
  }

  std::map<std::string, bool> plain;
  for (const auto& k : keys) plain[k] = true;

  std::size_t sink = 0;
  double map_rate = per_second(calls, [&](const Call& c) { return plain.find(c.key) != plain.end(); }, sink);
  double gate_rate =
      per_second(calls, [&](const Call& c) { return gate.admits(c.key, c.window, c.window, c.origin); }, sink);

  std::printf("calls in the mix: %zu (sink %zu)\n", calls.size(), sink % 2);
  std::printf("std::map lookup: %.0f decisions/s\n", map_rate);
  std::printf("command gate:    %.0f decisions/s\n", gate_rate);
  std::printf("ratio gate/map:  %.3f (the gate takes %.1fx the time of a map lookup)\n", gate_rate / map_rate,
              map_rate / gate_rate);
  return 0;
}
