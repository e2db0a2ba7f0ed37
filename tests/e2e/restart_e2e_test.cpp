// The real application started by an update's restart: it reports through the
// descriptor it was handed once its event loop runs, opens no window until
// the program that started it has ended its work, and reports once more when
// its setup has finished; a setup that fails sends no second report.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_harness.hpp"
#include "platform/successor.hpp"

namespace e2e {
namespace {

// The predecessor's end of a restart socket, and the successor's for the app.
struct RestartSocket {
  int ours = -1, theirs = -1;
  RestartSocket() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);  // the predecessor's end stays here
    ours = pair[0];
    theirs = pair[1];
  }
  ~RestartSocket() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  void started_app() { ::close(std::exchange(theirs, -1)); }
  // The next byte: true when one came, false at the socket's end, none in time.
  std::optional<bool> next(std::chrono::milliseconds limit) {
    pollfd p{ours, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char byte = 0;
    return ::recv(ours, &byte, 1, 0) == 1;
  }
};

// The options of a program started by an update: its page reports to
// `service`, and it is handed the restart socket's other end.
AppOptions reporting_with(const ReportService& service, const RestartSocket& socket) {
  AppOptions options;
  options.start_path = "app-info.html?report=" + service.base();
  options.env[platform::kRestartFdVariable] = std::to_string(socket.theirs);
  return options;
}

TEST(RestartE2e, ReportsAndWaitsForThePredecessorToEnd) {
  ReportService service;
  RestartSocket socket;
  AppOptions options = reporting_with(service, socket);
  RunningApp app(service, options);
  socket.started_app();

  ASSERT_EQ(socket.next(30s), std::optional<bool>(true)) << "ended without a report: " << app.log();

  // While the predecessor runs, the new one has no window and loads no page.
  EXPECT_FALSE(service.wait("app_info", std::chrono::milliseconds(1500)));
  EXPECT_TRUE(app.window_titles().empty());

  ::close(std::exchange(socket.ours, -1));  // the predecessor ends
  auto report = service.wait("app_info");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ((*report)["ok"], true);
}

// The predecessor's guard gives the go-ahead with a byte and waits for the
// second report: it comes only after the setup, with the main window there.
TEST(RestartE2e, ReportsAgainOnceItHasSetUp) {
  ReportService service;
  RestartSocket socket;
  AppOptions options = reporting_with(service, socket);
  RunningApp app(service, options);
  socket.started_app();

  ASSERT_EQ(socket.next(30s), std::optional<bool>(true)) << app.log();
  EXPECT_EQ(socket.next(1500ms), std::nullopt) << "a second report before the go-ahead";
  ASSERT_EQ(::send(socket.ours, "g", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(socket.next(30s), std::optional<bool>(true)) << "no report after the setup: " << app.log();
  auto report = service.wait("app_info");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ((*report)["ok"], true);
}

// The second report waits for the main window's first load to end, or for
// its first page to have been on show for a few seconds: a new version that
// crashes while its first page is still loading, before that, has not set
// up, and its guard undoes it.
TEST(RestartE2e, ACrashDuringTheFirstLoadSendsNoSecondReport) {
  ReportService service;
  test_support::Answer stalled(200, kCors);
  stalled.stall_body = true;
  service.service().answer("/slow.png", stalled);
  RestartSocket socket;
  AppOptions options = reporting_with(service, socket);
  options.start_path = "slow-load.html?report=" + service.base();
  RunningApp app(service, options);
  socket.started_app();

  ASSERT_EQ(socket.next(30s), std::optional<bool>(true)) << app.log();
  ASSERT_EQ(::send(socket.ours, "g", 1, MSG_NOSIGNAL), 1);
  // The main window exists and its first page is loading.
  for (int i = 0; i < 300 && service.service().count("/slow.png") == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(service.service().count("/slow.png"), 1u) << app.log();
  EXPECT_EQ(socket.next(1500ms), std::nullopt) << "a report before the first load ended";
  auto pid = app.app_process();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  EXPECT_EQ(socket.next(30s), std::optional<bool>(false)) << app.log();
}

// A setup that fails (here: the data folder is a file) ends the program
// without the second report, so the guard puts the previous version back.
TEST(RestartE2e, ASetupThatFailsSendsNoSecondReport) {
  ReportService service;
  RestartSocket socket;
  test_support::TempDir temp;
  fs::path not_a_folder = temp.path() / "data";
  std::ofstream(not_a_folder) << "a file";
  AppOptions options = reporting_with(service, socket);
  options.env["XDG_DATA_HOME"] = not_a_folder.string();
  RunningApp app(service, options);
  socket.started_app();

  ASSERT_EQ(socket.next(30s), std::optional<bool>(true)) << app.log();
  ASSERT_EQ(::send(socket.ours, "g", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(socket.next(30s), std::optional<bool>(false)) << app.log();
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(1)) << app.log();
}

}  // namespace
}  // namespace e2e
