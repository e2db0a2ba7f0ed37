#pragma once
// Runs the real application for one end-to-end test: under xvfb-run, with its
// own HOME and XDG folders, a fixture Hub and a loopback test service as the
// remote site. Fixture pages report results to the service (POST /report with
// {"name", "value"}); the harness waits for them. A URL handler installed in
// the test's XDG folders stands in for the browser and records what the
// application hands to it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace e2e {

namespace fs = std::filesystem;

inline constexpr std::size_t kMiB = 1024 * 1024;
using namespace std::chrono_literals;

fs::path source_dir();
fs::path app_path();

// Answer headers that let any page read the answer.
extern const test_support::HeaderList kCors;
// Writes `text` to `path`, making its folders; `executable` adds the owner's
// permissions to run it.
void write_file(const fs::path& path, const std::string& text, bool executable = false);
// A file's bytes; empty when it cannot be read.
std::string read_text(const fs::path& path);
// Installs the editor component in the configuration folder `config`: the
// fixture runtime and launcher (tests/fixtures), run by the Bun at `bun`.
void install_fixture_editor(const fs::path& config, const fs::path& bun);

// The loopback service: /report records results, /files/<name> serves
// tests/fixtures/e2e-remote/<name>; every answer allows any origin.
class ReportService {
 public:
  ReportService();
  std::string base() const { return service_.base(); }
  // The value of the first report called `name`, waiting up to `limit`.
  std::optional<core::Json> wait(const std::string& name, std::chrono::milliseconds limit = 20s);
  // The values of every report called `name` so far, in order.
  std::vector<core::Json> all(const std::string& name);
  test_support::TestService& service() { return service_; }

 private:
  test_support::TestService service_;
};

struct AppOptions {
  std::string start_path;                     // ZEPHRIN_START_PATH
  fs::path hub = source_dir() / "tests/fixtures/e2e-hub";
  std::map<std::string, std::string> env;     // more variables
  std::vector<std::string> args;              // more arguments
  fs::path program;                           // the program to run (empty: app_path())
};

// How a click is made: the button (1 left, 2 middle), the keys held through
// it (X key names such as "Control_L"), and how many in a row (2: a
// double-click).
struct ClickKind {
  unsigned button = 1;
  std::vector<std::string> held;
  int times = 1;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Number of distinct colours (capped at `cap`).
  std::size_t colours(std::size_t cap = 1000) const;
};

class RunningApp {
 public:
  RunningApp(ReportService& service, AppOptions options);
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // URLs handed to the system's URL handler, in order.
  std::vector<std::string> opened();
  bool wait_opened(const std::string& url, std::chrono::milliseconds limit = 10s);
  // A real click at a point of the X screen (XTest), as a user's gesture:
  // by default a single one of the left button; false when the display
  // cannot be reached.
  bool click(int x, int y, const ClickKind& kind = {});
  // Titles of the shown top-level windows.
  std::vector<std::string> window_titles();
  // Asks the shown window with this title to close, as its close button
  // would; false when there is none.
  bool close_window(const std::string& title);
  // Unmaps the shown window with this title, as hiding it would; false when
  // there is none.
  bool unmap_window(const std::string& title);
  // The whole X screen.
  std::optional<Screenshot> screenshot();
  // The application's standard output and error so far.
  std::string log();
  // Waits for the process to end by itself; its exit status, or none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  const fs::path& home() const { return home_; }
  // The process group of the application and everything it started.
  pid_t process_group() const { return pid_; }
  // The application's own process (under xvfb-run), once it runs.
  std::optional<pid_t> app_process();

 private:
  void stop();
  bool display(std::string& name, std::string& xauthority);

  test_support::TempDir dir_;
  fs::path home_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace e2e
