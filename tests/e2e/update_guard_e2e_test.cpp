// The real program as the guard that an installing process becomes: it keeps
// a new version that reports its setup, and puts back and starts again the
// previous version when the new one ends first.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "account/updates/restart_guard.hpp"
#include "app_harness.hpp"

namespace e2e {
namespace {

void put_owner_only(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all);
}

pid_t spawn(const std::vector<std::string>& args, int keep_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

struct UpdateGuardE2e : ::testing::Test {
  test_support::TempDir dir;
  fs::path installed = dir.path() / "zephrin";
  fs::path previous = dir.path() / ".zephrin-update-kept";
  fs::path restarted = dir.path() / "restarted";
  int guard_end = -1, successor_end = -1;
  pid_t successor = -1;

  void SetUp() override {
    put_owner_only(installed / "zephrin-desktop", "#!/bin/sh\nexit 0\n");
    put_owner_only(installed / "marker", "new");
    // The previous version, started again, records its arguments.
    put_owner_only(previous / "zephrin-desktop", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + restarted.string() + "'\n");
    put_owner_only(previous / "marker", "old");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    guard_end = pair[0];
    successor_end = pair[1];
    successor = spawn({"/bin/sleep", "30"}, -1);  // the new version, still running
  }
  void TearDown() override {
    if (successor > 0) {
      ::kill(successor, SIGKILL);
      ::waitpid(successor, nullptr, 0);
    }
    if (successor_end >= 0) ::close(successor_end);
  }

  // Runs the real program as the guard; its process.
  pid_t start_guard() {
    ::fcntl(guard_end, F_SETFD, 0);
    updates::Guard guard{guard_end, successor, installed, previous, "zephrin-desktop",
                         {(installed / "zephrin-desktop").string(), "--at-login"}};
    auto args = updates::guard_command_line(guard);
    args[0] = app_path().string();
    pid_t pid = spawn(args, guard_end);
    ::close(guard_end);
    return pid;
  }

  // The go-ahead the guard sends.
  bool go_ahead() {
    char byte = 0;
    return ::recv(successor_end, &byte, 1, 0) == 1;
  }

  std::optional<int> exit_status(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    return std::nullopt;
  }
};

TEST_F(UpdateGuardE2e, KeepsTheNewVersionOnceItHasSetUp) {
  pid_t guard = start_guard();
  ASSERT_TRUE(go_ahead());
  ASSERT_EQ(::send(successor_end, "2", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(exit_status(guard), std::optional<int>(0));
  EXPECT_EQ(read_text(installed / "marker"), "new");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(::kill(successor, 0), 0);  // the new version runs on
}

TEST_F(UpdateGuardE2e, PutsBackAndStartsThePreviousVersionWhenTheNewOneFails) {
  pid_t guard = start_guard();
  ASSERT_TRUE(go_ahead());
  ::close(std::exchange(successor_end, -1));  // the new version crashes in its setup
  // The guard's process becomes the previous version, which ends at once.
  EXPECT_EQ(exit_status(guard), std::optional<int>(0));
  EXPECT_EQ(read_text(installed / "marker"), "old");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(read_text(restarted), "--at-login ");
}

}  // namespace
}  // namespace e2e
