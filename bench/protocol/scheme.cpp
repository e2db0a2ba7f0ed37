// Scheme requests made by a page, through WebKit: the application's
// zephrin:// against a bare WebKitGTK scheme handler answering the same files.
// Both programs run at once and load the same page, and the two pages take
// turns, told by the loopback server what to time next:
// - 2 KiB Hub files fetched with 1, 8, 64 and 512 requests in flight
//   (requests per second), and
// - 8 MiB ranged reads of a file of an installed game (MiB per second).
// The application is the real program; the bare one is this program with
// --bare: a window, a webview and a handler that reads each file on the main
// thread and hands WebKit the bytes (the least a handler can do), a ranged
// read into the same page-aligned memory as the application's. Each pass of
// one page is paired with the other page's pass of the same kind just before
// or after it (which of the two goes first alternates), so a machine whose
// speed drifts moves both alike; the ratio printed for a kind is the median of
// its pairs' ratios, application/bare (goal: at least 0.95), files warm in
// the page cache. Both programs run on one and the same CPU (the first this
// benchmark may use), so a pass costs what the programs' threads do: on a
// virtual machine a request whose threads wake on idle CPUs takes several
// times as long as one whose threads share a CPU, and with every CPU open to
// them that chance, not the programs, decided most passes (a program's whole
// run could be 20% off). BENCH_SCHEME_ROUNDS sets the number of pairs of each
// kind (default 20); BENCH_VERBOSE prints every pair. Needs a display
// (run-bench.sh runs it under Xvfb).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/page_buffer.hpp"
#include "application.hpp"
#include "loopback.hpp"
#include "library/installed.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kSmallFiles = 64;
constexpr std::size_t kSmallSize = 2048;
constexpr std::size_t kBigSize = 64u << 20;
constexpr std::size_t kRangeSize = 8u << 20;
const int kInFlight[] = {1, 8, 64, 512};

const char* kPage = R"(<!doctype html>
<meta charset="utf-8">
<title>scheme</title>
<script>
  // Times small fetches at several depths and 8 MiB ranged reads, one pass
  // at a time as the server at ?report= asks, as side ?side=.
  var q = new URLSearchParams(location.search);
  var serial = 0;
  async function small(inFlight, total) {
    var next = 0, bytes = 0;
    async function worker() {
      while (next < total) {
        var i = next++;
        var r = await fetch("/files/f" + (i % 64) + ".bin?n=" + (serial++), { cache: "no-store" });
        if (r.status != 200) throw new Error("status " + r.status);
        var body = await r.arrayBuffer();
        bytes += body.byteLength;
      }
    }
    var t0 = performance.now(), workers = [];
    for (var w = 0; w < inFlight; ++w) workers.push(worker());
    await Promise.all(workers);
    var seconds = (performance.now() - t0) / 1000;
    if (bytes != total * 2048) throw new Error("short bodies: " + bytes);
    return total / seconds;
  }
  async function ranged(count) {
    var size = 8 << 20, bytes = 0;
    var t0 = performance.now();
    for (var i = 0; i < count; ++i) {
      var start = (i * 3 % 7) * (size);
      var r = await fetch("/bench-scheme/big.bin?n=" + (serial++), {
        cache: "no-store", headers: { Range: "bytes=" + start + "-" + (start + size - 1) } });
      if (r.status != 206) throw new Error("status " + r.status);
      var body = await r.arrayBuffer();
      bytes += body.byteLength;
    }
    var seconds = (performance.now() - t0) / 1000;
    if (bytes != count * size) throw new Error("short ranges: " + bytes);
    return bytes / (1 << 20) / seconds;
  }
  // Asks the server for the next pass, handing it the last one's figure,
  // until it says "done".
  async function run() {
    // The program's own start-up settles first.
    await new Promise(function (done) { setTimeout(done, 1000); });
    var figure = "";
    for (;;) {
      var r = await fetch(q.get("report") + "/turn?side=" + q.get("side"), { method: "POST", body: figure });
      var pass = await r.json();
      if (pass.kind == "done") return;
      if (pass.kind == "warm") {
        await small(8, 1024);
        await ranged(2);
        figure = "0";
      } else {
        figure = String(pass.kind == "small" ? await small(pass.depth, pass.count) : await ranged(pass.count));
      }
    }
  }
  run().catch(function (e) {
    fetch(q.get("report") + "/turn?side=" + q.get("side"), { method: "POST", body: "error: " + e });
  });
</script>
)";

// ---- the bare handler ------------------------------------------------------------

struct Bare {
  fs::path hub, big;
};

void bare_finish(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(r, status, nullptr);
  webkit_uri_scheme_response_set_content_type(r, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

void bare_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_bare_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* bare = static_cast<const Bare*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/bench-scheme/big.bin") {
    // One closed range, as the page asks.
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = h ? soup_message_headers_get_one(h, "Range") : nullptr;
    unsigned long long first = 0, last = 0;
    if (!range || std::sscanf(range, "bytes=%llu-%llu", &first, &last) != 2 || last < first ||
        last >= kBigSize) {
      return bare_not_found(request);
    }
    std::size_t size = last - first + 1;
    // The application's kind of memory for a large body: page-aligned, from
    // the allocator, freed when WebKit lets go of the bytes.
    auto* pages = new std::shared_ptr<core::PageBuffer>(std::make_shared<core::PageBuffer>(size));
    int fd = ::open(bare->big.c_str(), O_RDONLY | O_CLOEXEC);
    char* bytes = (*pages)->data();
    std::size_t have = 0;
    while (fd >= 0 && have < size) {
      ssize_t n = ::pread(fd, bytes + have, size - have, static_cast<off_t>(first + have));
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (have != size) {
      delete pages;
      return bare_not_found(request);
    }
    GBytes* body = g_bytes_new_with_free_func(
        bytes, size, [](gpointer p) { delete static_cast<std::shared_ptr<core::PageBuffer>*>(p); }, pages);
    bare_finish(request, 206, "application/octet-stream", body,
                {{"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                       std::to_string(kBigSize)}});
    g_bytes_unref(body);
    return;
  }
  fs::path file = bare->hub / path.substr(1);
  gchar* contents = nullptr;
  gsize length = 0;
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    return bare_not_found(request);
  }
  GBytes* body = g_bytes_new_take(contents, length);
  bool html = path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0;
  bare_finish(request, 200, html ? "text/html; charset=utf-8" : "application/octet-stream", body, {});
  g_bytes_unref(body);
}

int run_bare(const fs::path& root, const std::string& start) {
  gtk_init(nullptr, nullptr);
  static Bare bare{root / "hub", root / "big.bin"};
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "zephrin", on_bare_request, &bare, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zephrin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zephrin");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The application's main window's size: both draw the same page alike.
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("zephrin://localhost/" + start).c_str());
  gtk_main();
  return 0;
}

// ---- the turns -------------------------------------------------------------------

enum Side { kApp = 0, kBare = 1 };

// One timed pass of one side: small fetches at `depth` (`count` of them), or
// `count` ranged reads (depth 0); a warm-up pass is not timed.
struct Pass {
  Side side;
  bool warm = false;
  int depth = 0;
  int count = 0;
  double figure = 0;  // requests or MiB per second
};

// The passes in the order the two pages take them, handed out by the server:
// a page posts the figure of its last pass and is answered with its next pass
// once the other page has posted the one before.
class Turns {
 public:
  explicit Turns(std::vector<Pass> passes) : passes_(std::move(passes)) {}

  // Serves POST /turn?side=app|bare.
  void route(httplib::Server& http) {
    http.Post("/turn", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(take(req.get_param_value("side") == "bare" ? kBare : kApp, req.body), "application/json");
    });
  }

  // Waits until every pass has its figure; false on an error reported by a
  // page, or when no pass ended for `stall`.
  bool wait_done(std::chrono::seconds stall) {
    std::unique_lock lock(m_);
    std::size_t seen = next_;
    while (!failed_ && next_ < passes_.size()) {
      if (!cv_.wait_for(lock, stall, [&] { return failed_ || next_ != seen; })) {
        std::fprintf(stderr, "no pass ended for %lld s (pass %zu of %zu)\n", static_cast<long long>(stall.count()),
                     next_ + 1, passes_.size());
        return false;
      }
      seen = next_;
    }
    return !failed_;
  }
  void fail() {
    std::lock_guard lock(m_);
    failed_ = true;
    cv_.notify_all();
  }
  const std::vector<Pass>& passes() const { return passes_; }

 private:
  std::string take(Side side, const std::string& figure) {
    std::unique_lock lock(m_);
    if (given_[side] >= 0) {
      if (figure.rfind("error", 0) == 0) {
        std::fprintf(stderr, "the %s page: %s\n", side == kApp ? "application's" : "bare", figure.c_str());
        failed_ = true;
      } else {
        passes_[given_[side]].figure = std::atof(figure.c_str());
        ++next_;
      }
      given_[side] = -1;
      cv_.notify_all();
    }
    // The page that is not on turn waits here, its program idle.
    cv_.wait_for(lock, std::chrono::seconds(300),
                 [&] { return failed_ || next_ == passes_.size() || passes_[next_].side == side; });
    if (failed_ || next_ == passes_.size() || passes_[next_].side != side) return R"({"kind":"done"})";
    const Pass& pass = passes_[next_];
    given_[side] = static_cast<int>(next_);
    if (pass.warm) return R"({"kind":"warm"})";
    if (pass.depth == 0) return R"({"kind":"ranged","count":)" + std::to_string(pass.count) + "}";
    return R"({"kind":"small","depth":)" + std::to_string(pass.depth) + R"(,"count":)" + std::to_string(pass.count) +
           "}";
  }

  std::vector<Pass> passes_;
  std::size_t next_ = 0;
  int given_[2] = {-1, -1};
  bool failed_ = false;
  std::mutex m_;
  std::condition_variable cv_;
};

// Both warm up, then for each round and each kind a pair of passes, the side
// going first alternating between rounds and kinds.
std::vector<Pass> schedule(int rounds) {
  std::vector<Pass> passes = {{kApp, true}, {kBare, true}};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t kind = 0; kind <= std::size(kInFlight); ++kind) {
      bool ranged = kind == std::size(kInFlight);
      int depth = ranged ? 0 : kInFlight[kind];
      int count = ranged ? 4 : depth == 1 ? 500 : 2048;
      Side first = (round + kind) % 2 == 0 ? kApp : kBare;
      passes.push_back({first, false, depth, count});
      passes.push_back({first == kApp ? kBare : kApp, false, depth, count});
    }
  }
  return passes;
}

// The first CPU this process may run on.
cpu_set_t first_cpu() {
  cpu_set_t mine, first;
  CPU_ZERO(&first);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return first;  // empty: the programs run anywhere
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &first);
      break;
    }
  }
  return first;
}

void write_random(const fs::path& file, std::size_t size, std::mt19937_64& random) {
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bare") == 0) return run_bare(argv[2], argv[3]);

  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path app = bench::built_application();
  if (app.empty()) return 1;

  char pattern[] = "/tmp/zephrin-bench-scheme-XXXXXX";
  fs::path root = mkdtemp(pattern);
  std::mt19937_64 random(17);
  fs::create_directories(root / "hub" / "files");
  std::ofstream(root / "hub" / "bench-scheme.html") << kPage;
  for (int i = 0; i < kSmallFiles; ++i) {
    write_random(root / "hub" / "files" / ("f" + std::to_string(i) + ".bin"), kSmallSize, random);
  }
  write_random(root / "big.bin", kBigSize, random);
  // An installed game whose file is the big one (a link to it).
  fs::path data = root / "data";
  fs::path game = data / ZEPHRIN_IDENTIFIER / "games" / "bench-scheme";
  fs::create_directories(game / "1.0.0");
  std::ofstream(game / "1.0.0" / "index.html") << "<!doctype html>";
  fs::create_symlink(root / "big.bin", game / "1.0.0" / "big.bin");
  games::Installed record{"bench-scheme", "1.0.0", "bench-scheme", "index.html", std::nullopt, "1.0.0", {}};
  if (!games::write_installed(game / "install.json", record)) return 1;

  const int rounds = std::getenv("BENCH_SCHEME_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_SCHEME_ROUNDS"))) : 20;
  Turns turns(schedule(rounds));
  bench::LoopbackServer server([&](httplib::Server& http) { turns.route(http); });
  const std::string start = "bench-scheme.html?report=" + server.base() + "&side=";
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "XDG_DATA_HOME=" + data.string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string(),
                                        "NO_AT_BRIDGE=1",
                                        "ZEPHRIN_REMOTE=" + server.base(),
                                        "ZEPHRIN_HUB_DIR=" + (root / "hub").string(),
                                        "ZEPHRIN_START_PATH=" + start + "app"};
  cpu_set_t cpus = first_cpu();
  pid_t app_pid = bench::start_group({app.string()}, env, &cpus);
  pid_t bare_pid = bench::start_group({self.string(), "--bare", root.string(), start + "bare"}, env, &cpus);
  // Either program ending early ends the wait.
  std::atomic<bool> ended{false};
  std::thread watch([&] {
    while (!ended) {
      for (pid_t pid : {app_pid, bare_pid}) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          std::fprintf(stderr, "%s ended early\n", pid == app_pid ? "the application" : "the bare program");
          turns.fail();
          return;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  bool done = turns.wait_done(120s);
  // A page still waiting for its turn is answered now, so that the server
  // can stop.
  if (!done) turns.fail();
  ended = true;
  watch.join();
  bench::end_group(app_pid);
  bench::end_group(bare_pid);
  fs::remove_all(root);
  if (!done) return 1;

  std::printf("scheme requests from a page through WebKit, zephrin:// against a bare handler, both running on the "
              "same CPU, their pages taking turns; median of %d pairs of passes, warm cache\n",
              rounds);
  const bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
  auto line = [&](const std::string& what, int depth, const char* unit) {
    // Each pass of the application with the bare one of its pair; the pairs
    // follow the two warm-up passes.
    std::vector<double> app_figures, bare_figures, ratios;
    const auto& passes = turns.passes();
    for (std::size_t i = 2; i + 1 < passes.size(); i += 2) {
      if (passes[i].depth != depth) continue;
      const Pass& a = passes[i].side == kApp ? passes[i] : passes[i + 1];
      const Pass& b = passes[i].side == kApp ? passes[i + 1] : passes[i];
      app_figures.push_back(a.figure);
      bare_figures.push_back(b.figure);
      ratios.push_back(a.figure / b.figure);
      if (verbose) std::printf("    %s app %8.0f  bare %8.0f  %.2f\n", what.c_str(), a.figure, b.figure, ratios.back());
    }
    double ratio = bench::median(ratios);
    std::printf("  %-32s %8.0f %-5s  bare %8.0f %-5s  ratio %.2f (%s)\n", (what + ":").c_str(),
                bench::median(app_figures), unit, bench::median(bare_figures), unit, ratio,
                bench::goal_at_least(ratio, 0.95).c_str());
  };
  for (int depth : kInFlight) line("2 KiB Hub files, " + std::to_string(depth) + " in flight", depth, "req/s");
  line("8 MiB ranged reads", 0, "MiB/s");
  return 0;
}
