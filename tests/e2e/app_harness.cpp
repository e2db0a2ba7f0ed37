/*
 * Runs the real application under a virtual X display for end-to-end tests and lets a test watch
 * and steer it. ReportService answers the pages' HTTP requests, and all() and wait() look for
 * reports among the requests it recorded. RunningApp builds a private home and environment, then
 * forks the program into its own process group. The two sides meet through files in the temporary
 * folder: display.txt for the X connection, opened.txt for opened URLs and app.log for output.
 * Methods that need the display fail or return nothing until display.txt has been written.
 */
#include "app_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"

extern char** environ;

namespace e2e {

// x_click.cpp (kept apart: the X headers define macros that clash with ours)
bool x_click(const std::string& display, const std::string& xauthority, int x, int y, unsigned button,
             const std::vector<std::string>& held, int times);
std::vector<std::string> x_window_titles(const std::string& display, const std::string& xauthority);
bool x_close_window(const std::string& display, const std::string& xauthority, const std::string& title);
bool x_unmap_window(const std::string& display, const std::string& xauthority, const std::string& title);

fs::path source_dir() { return ZEPHRIN_SOURCE_DIR; }
fs::path app_path() { return fs::path(ZEPHRIN_BINARY_DIR) / "zephrin-desktop"; }

// Sent with each answer, the 404 included, so that pages from another origin may read it.
const test_support::HeaderList kCors = {{"Access-Control-Allow-Origin", "*"}};

void write_file(const fs::path& path, const std::string& text, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void install_fixture_editor(const fs::path& config, const fs::path& bun) {
  fs::path current = config / ZEPHRIN_IDENTIFIER / "components" / "kiv" / "current";
  // This write also creates the "current" folder, which the links below need. The runtime and
  // launcher are links into the source tree, so anything written through them changes the fixtures
  // themselves.
  write_file(current / "component.json", R"({"id":"kiv","version":"1.0.0","target":"x86_64-unknown-linux-gnu"})");
  fs::create_directory_symlink(source_dir() / "tests/fixtures/kiv-runtime", current / "runtime");
  fs::create_directory_symlink(source_dir() / "tests/fixtures/e2e-kiv-launcher", current / "launcher");
  fs::create_directories(current / "bin");
  fs::create_symlink(bun, current / "bin" / "bun");
}

ReportService::ReportService() {
  service_.answer_all([](const test_support::Recorded& r) {
    if (r.path == "/report") return test_support::Answer(204, kCors);
    if (r.path.rfind("/files/", 0) == 0) {
      // The prefix "/files/" is seven characters long, so "/files/a.html" gives "a.html". A name
      // holding ".." falls through to the 404, which keeps requests inside the fixture folder.
      std::string name = r.path.substr(7);
      if (name.find("..") == std::string::npos) {
        if (auto body = core::read_file(source_dir() / "tests/fixtures/e2e-remote" / name)) {
          auto headers = kCors;
          headers.emplace_back("Content-Type", "text/html; charset=utf-8");
          return test_support::Answer(200, headers, *body);
        }
      }
    }
    return test_support::Answer(404, kCors, "not found");
  });
}

std::vector<core::Json> ReportService::all(const std::string& name) {
  std::vector<core::Json> out;
  for (const auto& r : service_.requests()) {
    if (r.method != "POST" || r.path != "/report") continue;
    auto body = core::parse_strict(r.body);
    if (body && body->is_object() && body->value("name", "") == name) out.push_back((*body)["value"]);
  }
  return out;
}

// Looks at least once, even with a limit of zero. Requests recorded before the call count too and
// the first match wins, so waiting again for the same name returns the same report; use all() to
// see later ones.
std::optional<core::Json> ReportService::wait(const std::string& name, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& r : service_.requests()) {
      if (r.method != "POST" || r.path != "/report") continue;
      auto body = core::parse_strict(r.body);
      if (body && body->is_object() && body->value("name", "") == name) return (*body)["value"];
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

RunningApp::RunningApp(ReportService& service, AppOptions options) {
  home_ = dir_.path() / "home";
  fs::path data = home_ / ".local/share", config = home_ / ".config", cache = home_ / ".cache";
  for (const auto& d : {data, config, cache, dir_.path() / "runtime"}) fs::create_directories(d);
  // The runtime folder must be open to its owner alone, as the XDG base directory specification
  // demands, so the permissions are replaced and not added to.
  fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // The stand-in browser: a URL handler that appends each URL to a file.
  fs::path opened = dir_.path() / "opened.txt";
  write_file(dir_.path() / "browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n", true);
  write_file(data / "applications/e2e-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=" + (dir_.path() / "browser.sh").string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(config / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
             "x-scheme-handler/https=e2e-browser.desktop\n");

  std::map<std::string, std::string> env;
  // Starts from the test's own environment and overrides parts of it below. Each entry is split at
  // its first "=", so "A=b=c" sets A to "b=c".
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = data.string();
  env["XDG_CONFIG_HOME"] = config.string();
  env["XDG_CACHE_HOME"] = cache.string();
  env["XDG_RUNTIME_DIR"] = (dir_.path() / "runtime").string();
  env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
  env["XDG_CONFIG_DIRS"] = "/etc/xdg";
  // What WebKitGTK needs as root in a container under Xvfb: nothing beyond a
  // session bus (run-tests.sh starts one) and Mesa's DRI drivers. The
  // accessibility bridge is switched off only to start faster.
  env["NO_AT_BRIDGE"] = "1";
  // Every web process starts GStreamer (for media on the application's
  // schemes); one registry for all tests spares each a rebuild of its own.
  env["GST_REGISTRY_1_0"] = (fs::path(ZEPHRIN_BINARY_DIR) / "tests-gstreamer-registry.bin").string();
  env["ZEPHRIN_REMOTE"] = service.base();
  env["ZEPHRIN_HUB_DIR"] = options.hub.string();
  env["ZEPHRIN_START_PATH"] = options.start_path;
  // Applied last, so a test can override any value set above.
  for (auto& [k, v] : options.env) env[k] = v;

  // xvfb-run picks a free display and starts a shell, which saves DISPLAY and XAUTHORITY as two
  // lines for display() to read. The program's path arrives as $0 and its arguments as $@; exec
  // then replaces the shell with the program.
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/bin/sh", "-c",
                                   "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" +
                                       (dir_.path() / "display.txt").string() + "'; exec \"$0\" \"$@\"",
                                   (options.program.empty() ? app_path() : options.program).string()};
  for (auto& a : options.args) args.push_back(a);
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);

  // These arrays point into the strings of args and env_text, so neither may change from here on.
  // All of it is built before the fork because the child of a process with several threads should
  // not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log_path = (dir_.path() / "app.log").string();

  pid_ = fork();
  if (pid_ == 0) {
    // Both the child and the parent set the group, as either may run first. The group has to exist
    // by the time stop() signals it through the negative process ID.
    setpgid(0, 0);
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when the program could not be started; wait_exit() then reports 127. _exit
    // leaves the parent's exit handlers and buffered output alone.
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
}

RunningApp::~RunningApp() { stop(); }

// Asks the whole group to end and polls for about 3 seconds (100 rounds of 30 ms). The kill that
// follows is sent even if the leader has already gone, to end helpers still in the group. Once a
// status is known, further calls do nothing, so the destructor may follow an explicit stop().
void RunningApp::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    std::this_thread::sleep_for(30ms);
  }
  ::kill(-pid_, SIGKILL);
  if (!status_) {
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = st;
  }
}

// Keeps the status in status_, because a child can be reaped only once. A death by signal gives no
// value, just like running out of time.
std::optional<int> RunningApp::wait_exit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!status_ && std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    else std::this_thread::sleep_for(20ms);
  }
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::vector<std::string> RunningApp::opened() {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() / "opened.txt");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool RunningApp::wait_opened(const std::string& url, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& u : opened()) {
      if (u == url) return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The forked process is xvfb-run, so the application is looked up in /proc by its process group
// and executable. The match is against app_path(), not options.program. Processes may vanish
// during the walk, so a link that cannot be read is just no match.
std::optional<pid_t> RunningApp::app_process() {
  if (pid_ <= 0) return std::nullopt;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (::getpgid(pid) != pid_) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) == app_path()) return pid;
  }
  return std::nullopt;
}

std::string RunningApp::log() { return core::read_file(dir_.path() / "app.log").value_or(""); }

bool RunningApp::display(std::string& name, std::string& xauthority) {
  std::ifstream file(dir_.path() / "display.txt");
  // False while the shell has not yet written the file. The second line may be missing or empty,
  // which leaves xauthority empty and still counts as success.
  if (!std::getline(file, name) || name.empty()) return false;
  std::getline(file, xauthority);
  return true;
}

bool RunningApp::click(int x, int y, const ClickKind& kind) {
  std::string name, xauthority;
  if (!display(name, xauthority)) return false;
  return x_click(name, xauthority, x, y, kind.button, kind.held, kind.times);
}

std::vector<std::string> RunningApp::window_titles() {
  std::string name, xauthority;
  if (!display(name, xauthority)) return {};
  return x_window_titles(name, xauthority);
}

bool RunningApp::close_window(const std::string& title) {
  std::string name, xauthority;
  if (!display(name, xauthority)) return false;
  return x_close_window(name, xauthority, title);
}

bool RunningApp::unmap_window(const std::string& title) {
  std::string name, xauthority;
  if (!display(name, xauthority)) return false;
  return x_unmap_window(name, xauthority, title);
}

std::optional<Screenshot> RunningApp::screenshot() {
  std::string display, xauthority;
  if (!this->display(display, xauthority)) return std::nullopt;
  fs::path out = dir_.path() / "screen.ppm";
  std::string command = "DISPLAY='" + display + "' XAUTHORITY='" + xauthority +
                        "' import -window root -depth 8 'ppm:" + out.string() + "' 2>/dev/null";
  // A failed capture command gives no screenshot; its error text is thrown away by the
  // redirection.
  if (std::system(command.c_str()) != 0) return std::nullopt;
  auto bytes = core::read_file(out);
  if (!bytes) return std::nullopt;
  // Binary PPM: "P6" width height maxval, one white space, then RGB bytes.
  std::istringstream in(*bytes);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255) return std::nullopt;
  // Skips the one white space after maxval. Left in place, it would shift every colour value by a
  // byte.
  in.get();
  // The width is widened before multiplying, so the product is not computed in int. A 1280 by 800
  // screen needs 3072000 bytes, and a file with fewer is rejected below.
  Screenshot s{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
  in.read(reinterpret_cast<char*>(s.rgb.data()), static_cast<std::streamsize>(s.rgb.size()));
  if (!in) return std::nullopt;
  return s;
}

// Counts distinct colours but stops at cap, so a busy picture needs no full scan. Each pixel is
// packed into one number: 255, 128, 0 becomes 0xFF8000.
std::size_t Screenshot::colours(std::size_t cap) const {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < rgb.size() && seen.size() < cap; i += 3) {
    seen.insert(static_cast<std::uint32_t>(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  }
  return seen.size();
}

}  // namespace e2e
