// The real application started by an update's restart: it reports through the
// descriptor it was handed once its event loop runs, and opens no window
// until the program that started it has ended.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "platform/successor.hpp"

namespace e2e {
namespace {

TEST(RestartE2e, ReportsAndWaitsForThePredecessorToEnd) {
  ReportService service;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);  // the predecessor's end stays here
  AppOptions options;
  options.start_path = "app-info.html?report=" + service.base();
  options.env[platform::kRestartFdVariable] = std::to_string(pair[1]);
  RunningApp app(service, options);
  ::close(pair[1]);

  pollfd p{pair[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << app.log();
  char byte = 0;
  ASSERT_EQ(::recv(pair[0], &byte, 1, 0), 1) << "ended without a report: " << app.log();

  // While the predecessor runs, the new one has no window and loads no page.
  EXPECT_FALSE(service.wait("app_info", std::chrono::milliseconds(1500)));
  EXPECT_TRUE(app.window_titles().empty());

  ::close(pair[0]);  // the predecessor ends
  auto report = service.wait("app_info");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ((*report)["ok"], true);
}

}  // namespace
}  // namespace e2e
