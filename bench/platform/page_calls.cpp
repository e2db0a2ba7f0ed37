// Many calls at once from one page: the time per call when the Hub's page
// makes 10,000 `app_info` calls at once, and when it makes 80,000, each
// batch timed from its first call until every one is answered. The
// application is the real program with a page of its own Hub; the batches
// alternate, small first, after one untimed small batch. A page's calls cost
// in line with their number: the per-call time at 80,000 over that at 10,000
// (the median of each size's batches; goal: at most 1.5). BENCH_ROUNDS sets
// the number of batches of each size (default 3). Needs a display
// (run-bench.sh runs it under Xvfb).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "application.hpp"
#include "loopback.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kSmall = 10'000;
constexpr int kLarge = 80'000;

// Makes each batch of ?plan= (comma-separated sizes) in turn and reports the
// milliseconds each took, or the first failure.
const char* kPage = R"(<!doctype html>
<meta charset="utf-8">
<script>
  var query = new URLSearchParams(location.search);
  var plan = query.get("plan").split(",").map(Number);
  var times = [];
  function batch(n) {
    var start = performance.now();
    var calls = [];
    for (var i = 0; i < n; i++) calls.push(__ZEPHRIN__.invoke("app_info", {}));
    return Promise.all(calls).then(function () { times.push(performance.now() - start); });
  }
  plan.reduce(function (done, n) { return done.then(function () { return batch(n); }); }, Promise.resolve())
    .then(function () { return { ms: times }; }, function (e) { return { error: String(e) }; })
    .then(function (outcome) {
      fetch(query.get("report") + "/report", { method: "POST", body: JSON.stringify(outcome) });
    });
</script>
)";

}  // namespace

int main() {
  fs::path app = bench::built_application();
  if (app.empty()) return 1;
  int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 3;
  if (rounds < 1) rounds = 1;
  char pattern[] = "/tmp/zephrin-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "hub");
  std::ofstream(root / "hub/calls.html") << kPage;

  std::string plan = std::to_string(kSmall);  // untimed
  for (int i = 0; i < rounds; ++i) plan += "," + std::to_string(kSmall) + "," + std::to_string(kLarge);
  bench::LoopbackServer server;
  std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                  "XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache").string(),
                                  "NO_AT_BRIDGE=1",
                                  "ZEPHRIN_REMOTE=" + server.base(),
                                  "ZEPHRIN_DOWNLOADS_URL=" + server.base() + "/dl",
                                  "ZEPHRIN_HUB_DIR=" + (root / "hub").string(),
                                  "ZEPHRIN_START_PATH=calls.html?report=" + server.base() + "&plan=" + plan};
  pid_t pid = bench::start_group({app.string()}, env);
  auto body = server.wait(std::chrono::seconds(60 + 60 * rounds));
  bench::end_group(pid);
  fs::remove_all(root);
  if (!body) {
    std::fprintf(stderr, "the page did not report\n");
    return 1;
  }
  auto outcome = core::parse_strict(*body);
  if (!outcome || !outcome->contains("ms") || (*outcome)["ms"].size() != static_cast<std::size_t>(1 + 2 * rounds)) {
    std::fprintf(stderr, "the page reported %s\n", body->c_str());
    return 1;
  }
  std::vector<double> small, large;
  for (int i = 0; i < rounds; ++i) {
    small.push_back((*outcome)["ms"][1 + 2 * i].get<double>() * 1000 / kSmall);
    large.push_back((*outcome)["ms"][2 + 2 * i].get<double>() * 1000 / kLarge);
  }
  double s = bench::median(small), l = bench::median(large);
  double ratio = l / s;
  std::printf("app_info calls made at once by one page, time per call, median of %d batches\n", rounds);
  std::printf("  %6d at once: %7.2f us a call\n", kSmall, s);
  std::printf("  %6d at once: %7.2f us a call\n", kLarge, l);
  std::printf("  per call at %d / at %d: %.2f (goal <= 1.5: %s)\n", kLarge, kSmall, ratio,
              ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
