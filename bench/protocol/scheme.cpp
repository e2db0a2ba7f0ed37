// Scheme requests made by a page, through WebKit: the application's
// zephrin:// against a bare WebKitGTK scheme handler answering the same files.
// Both runs load the same page, which times
// - 2 KiB Hub files fetched with 1, 8, 64 and 512 requests in flight
//   (requests per second), and
// - 8 MiB ranged reads of a file of an installed game (MiB per second).
// The application run is the real program; the bare run is this program with
// --bare: a window, a webview and a handler that reads each file on the main
// thread and hands WebKit the bytes (the least a handler can do). Within a
// run each depth is the median of three passes; rounds alternate; the
// figures are medians, files warm in the page cache. Prints
// the ratios application/bare, medians of each round's ratio (goal: at
// least 0.95). Needs a display
// (run-bench.sh runs it under Xvfb).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "loopback.hpp"
#include "library/installed.hpp"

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
  // Times small fetches at several depths and 8 MiB ranged reads, then
  // reports to ?report=.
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
  async function run() {
    var out = { small: {} };
    // The program's own start-up settles, then both sides warm up.
    await new Promise(function (done) { setTimeout(done, 1000); });
    await small(8, 1024);
    await ranged(2);
    // Each depth is timed in three passes, the depths taking turns, and
    // the middle pass counts: a pause of the engine's own (a collection, a
    // frame) then moves one pass, not the run's figure.
    var passes = {};
    for (var p = 0; p < 3; ++p) {
      for (var d of [1, 8, 64, 512]) (passes[d] = passes[d] || []).push(await small(d, d == 1 ? 2000 : 8192));
    }
    for (var d of [1, 8, 64, 512]) out.small[d] = passes[d].sort(function (a, b) { return a - b; })[1];
    out.ranged = await ranged(16);
    return out;
  }
  run().then(function (out) { report(out); }, function (e) { report({ error: String(e) }); });
  function report(value) {
    fetch(q.get("report") + "/report", { method: "POST", body: JSON.stringify(value) });
  }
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
    int fd = ::open(bare->big.c_str(), O_RDONLY | O_CLOEXEC);
    auto* bytes = static_cast<char*>(g_malloc(size));
    std::size_t have = 0;
    while (fd >= 0 && have < size) {
      ssize_t n = ::pread(fd, bytes + have, size - have, static_cast<off_t>(first + have));
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (have != size) {
      g_free(bytes);
      return bare_not_found(request);
    }
    GBytes* body = g_bytes_new_take(bytes, size);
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

// ---- the runs --------------------------------------------------------------------


struct Run {
  std::vector<double> small;  // requests per second, one per depth
  double ranged = 0;          // MiB per second
};

std::optional<Run> run_program(bench::LoopbackServer& server, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  server.reset();
  pid_t pid = bench::start_group(argv, env);
  auto body = server.wait(120s);
  std::optional<Run> run;
  if (body) {
    auto value = core::parse_strict(*body);
    if (value && value->contains("ranged")) {
      Run r;
      for (int depth : kInFlight) r.small.push_back((*value)["small"][std::to_string(depth)].get<double>());
      r.ranged = (*value)["ranged"].get<double>();
      run = r;
    } else {
      std::fprintf(stderr, "the page reported %s\n", body->c_str());
    }
  } else {
    std::fprintf(stderr, "no report from %s\n", argv[0].c_str());
  }
  bench::end_group(pid);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  fs::path app = self.parent_path().parent_path() / "zephrin-desktop";
  if (!fs::exists(app)) {
    std::fprintf(stderr, "no application at %s\n", app.c_str());
    return 1;
  }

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

  bench::LoopbackServer server;
  const std::string start = "bench-scheme.html?report=" + server.base();
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "XDG_DATA_HOME=" + data.string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string(),
                                        "NO_AT_BRIDGE=1",
                                        "ZEPHRIN_REMOTE=" + server.base(),
                                        "ZEPHRIN_HUB_DIR=" + (root / "hub").string(),
                                        "ZEPHRIN_START_PATH=" + start};
  const std::vector<std::string> app_argv = {app.string()};
  const std::vector<std::string> bare_argv = {self.string(), "--bare", root.string(), start};

  const int rounds = std::getenv("BENCH_SCHEME_ROUNDS") ? std::atoi(std::getenv("BENCH_SCHEME_ROUNDS")) : 5;
  std::vector<Run> app_runs, bare_runs;
  for (int i = 0; i < rounds; ++i) {
    // The order swaps each round, so neither side always runs first.
    auto a = i % 2 == 0 ? run_program(server, app_argv, env) : std::nullopt;
    auto b = run_program(server, bare_argv, env);
    if (i % 2 == 1) a = run_program(server, app_argv, env);
    if (!a || !b) {
      fs::remove_all(root);
      return 1;
    }
    app_runs.push_back(*a);
    bare_runs.push_back(*b);
    for (const auto* r : {&*a, &*b}) {
      std::fprintf(stderr, "  round %d %-4s req/s %6.0f %6.0f %6.0f %6.0f  ranged %4.0f MiB/s\n", i + 1,
                   r == &*a ? "app" : "bare", r->small[0], r->small[1], r->small[2], r->small[3], r->ranged);
    }
  }
  fs::remove_all(root);

  std::printf("scheme requests from a page through WebKit, zephrin:// against a bare handler; median of %d "
              "alternating runs, warm cache\n",
              rounds);
  // Each round's two runs are paired: the ratio printed is the median of
  // the rounds' ratios, which a machine whose load drifts between rounds
  // disturbs less than the ratio of the medians.
  bool met = true;
  auto line = [&](const char* what, auto field, const char* unit) {
    std::vector<double> a, b, ratios;
    for (std::size_t i = 0; i < app_runs.size(); ++i) {
      a.push_back(field(app_runs[i]));
      b.push_back(field(bare_runs[i]));
      ratios.push_back(a.back() / b.back());
    }
    double ratio = median(ratios);
    met = met && ratio >= 0.95;
    std::printf("  %-32s %8.0f %-5s  bare %8.0f %-5s  ratio %.2f\n", what, median(a), unit, median(b), unit, ratio);
  };
  for (std::size_t d = 0; d < std::size(kInFlight); ++d) {
    std::string what = "2 KiB Hub files, " + std::to_string(kInFlight[d]) + " in flight:";
    line(what.c_str(), [d](const Run& r) { return r.small[d]; }, "req/s");
  }
  line("8 MiB ranged reads:", [](const Run& r) { return r.ranged; }, "MiB/s");
  std::printf("  goal: every ratio at least 0.95: %s\n", met ? "met" : "NOT met");
  return 0;
}
