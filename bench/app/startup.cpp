// Start-up time: from process start to the main window's first finished load,
// for the real application against a bare WebKitGTK window (this program run
// with --bare) that loads the same page. The page tells a loopback listener
// when it has loaded; both runs are timed the same way. Prints the medians
// and their ratio. Needs a display (run-bench.sh runs it under Xvfb).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both programs load this same page; only the base address in the report query parameter ties it
// to a listener. The load event fires after the page's resources are in, so the POST marks a
// finished load, not a first paint.
const char* kPage = R"(<!doctype html>
<meta charset="utf-8">
<title>start-up</title>
<h1>Start-up</h1>
<script>
  window.addEventListener("load", function () {
    var report = new URLSearchParams(location.search).get("report");
    fetch(report + "/loaded", { method: "POST", body: "1" });
  });
</script>
)";

// Stays in gtk_main until the window is destroyed; in a timed run time_run's signal ends the
// process instead.
int run_bare(const char* url) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

// Answers every request with 204 and notes when "/loaded" arrives.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The address was bound with port 0, so the kernel chose a free one; reading it back is how
    // base() learns the number.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set; the members declared below are
    // already constructed when this body runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    // Set before the shutdown, so that serve() sees it when accept4 returns and leaves its loop.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Must come before each run; otherwise wait() would return at once with the previous run's time.
  void reset() {
    std::lock_guard lock(m_);
    loaded_.reset();
  }
  // Empty when the limit passes. A report that arrives before this call is not lost, because the
  // predicate checks loaded_ before sleeping.
  std::optional<Clock::time_point> wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return loaded_.has_value(); });
    return loaded_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Reading stops at the blank line after the headers; the body is not needed to recognise a
      // report.
      std::string request;
      char buf[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) request.append(buf, n);
      // The application also has this listener as its remote, so other requests arrive here; they
      // get the same 204 but do not count as a load.
      if (request.find(" /loaded ") != std::string::npos && request.rfind("POST", 0) == 0) {
        std::lock_guard lock(m_);
        // The first report of a run stands; a later one does not move the time.
        if (!loaded_) loaded_ = Clock::now();
        cv_.notify_all();
      }
      const char* answer =
          "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
          "Access-Control-Allow-Headers: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, answer, std::strlen(answer));
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> loaded_;
};

// Starts `argv` with `env` added, in its own process group; the time from
// just before the start to the page's report, in milliseconds (or -1).
double time_run(Listener& listener, std::vector<std::string> argv, std::vector<std::string> env) {
  listener.reset();
  // Taken before fork, so that creating the process counts towards the start-up time.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads a new group whose id is its pid, so the signals sent to -pid also reach
    // helper processes that stay in the group.
    setpgid(0, 0);
    // putenv keeps the pointer, not a copy; env lives until execv replaces the process.
    for (auto& e : env) putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; the parent then sees no report and returns -1 after the 30 seconds.
    _exit(127);
  }
  auto loaded = listener.wait(std::chrono::seconds(30));
  ::kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ::kill(-pid, SIGKILL);
  if (!loaded) return -1;
  return std::chrono::duration<double, std::milli>(*loaded - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return run_bare(argv[2]);

  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path app = bench::built_application();
  if (app.empty()) return 1;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zephrin-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "hub");
  std::ofstream(root / "hub/bench.html") << kPage;

  Listener listener;
  std::string query = "bench.html?report=" + listener.base();
  // The profile folders are shared by all runs, so the timed runs find what the warming runs left
  // there.
  std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                  "XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache").string(),
                                  "NO_AT_BRIDGE=1",
                                  "ZEPHRIN_REMOTE=" + listener.base(),
                                  "ZEPHRIN_HUB_DIR=" + (root / "hub").string(),
                                  "ZEPHRIN_START_PATH=" + query};
  std::string bare_url = "file://" + (root / "hub").string() + "/" + query;

  const int rounds = 5;
  std::vector<double> app_ms, bare_ms;
  // One untimed run of each warms the file cache.
  time_run(listener, {app.string()}, env);
  time_run(listener, {self.string(), "--bare", bare_url}, env);
  // The two programs take turns, so a slow change in machine load falls on both.
  for (int i = 0; i < rounds; ++i) {
    double a = time_run(listener, {app.string()}, env);
    double b = time_run(listener, {self.string(), "--bare", bare_url}, env);
    // One missing report ends the benchmark without medians; the run that failed shows as -1 ms.
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a run did not report its load (application %.0f ms, bare %.0f ms)\n", a, b);
      fs::remove_all(root);
      return 1;
    }
    app_ms.push_back(a);
    bare_ms.push_back(b);
  }
  fs::remove_all(root);
  double a = bench::median(app_ms), b = bench::median(bare_ms);
  std::printf("start-up to first finished load, median of %d runs\n", rounds);
  std::printf("  application:         %7.1f ms\n", a);
  std::printf("  bare WebKitGTK view: %7.1f ms\n", b);
  // Above 1 the application is slower: medians of 600 ms and 400 ms print 1.50.
  std::printf("  ratio application/bare: %.2f\n", a / b);
  return 0;
}
