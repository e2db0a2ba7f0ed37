/*
 * Runs small shell scripts as the new program and checks how the starting side tells a successful
 * start from a failed one, then plays the new program's side within the test process. The starting
 * side passes a descriptor, named in an environment variable, and waits until a report arrives,
 * the program ends or the limit runs out. The new side first takes the descriptor, which also
 * clears the variable, and later reports through it.
 */
#include "platform/successor.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  // The unnamed stream is closed at the end of this statement. Linux refuses to execute a file
  // that is still open for writing, and the text might not be on disk yet.
  std::ofstream(path) << body;
  fs::permissions(path, perms);
  return path;
}

// A file that can't be opened reads as empty text.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Successor, StartsWhenTheNewProgramReports) {
  test_support::TempDir dir;
  fs::path seen = dir.path() / "seen";
  // The report goes through the descriptor the variable names; the program
  // also records what it was given.
  fs::path program = script(dir.path() / "program",
                            "#!/bin/sh\n"
                            "printf '%s|%s|%s' \"$0\" \"$1\" \"$ZEPHRIN_RESTART_FD\" > '" + seen.string() + "'\n"
                            "printf 1 >&\"$ZEPHRIN_RESTART_FD\"\n");
  auto started = platform::start_successor(program, {program.string(), "--at-login"}, 5s);
  ASSERT_TRUE(started) << started.error();
  // The first entry of the list serves as the program's own name, so "--at-login" arrives as $1.
  // The descriptor is number 3, which the scripts of the failing cases rely on when they write to
  // it or close it.
  EXPECT_EQ(file_text(seen), program.string() + "|--at-login|3");
}

TEST(Successor, FailsWhenTheNewProgramDoesNotStart) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    fs::perms perms;
    std::string error;
  };
  // The first three fail in exec itself and give the system's error text, where a missing
  // interpreter reads like a missing file. The other three do run, so their error comes from the
  // exit status or signal. The literal is split after "\x7f" because the E of ELF is a hex digit
  // and would be read into the escape.
  const Case cases[] = {
      {"not executable", "#!/bin/sh\nprintf 1 >&3\n", fs::perms::owner_read | fs::perms::owner_write,
       "Permission denied"},
      {"no interpreter", "#!/nonexistent/sh\n", fs::perms::owner_all, "No such file or directory"},
      {"not a program", "\x7f" "ELF but not really", fs::perms::owner_all, "Exec format error"},
      {"ends at once", "#!/bin/sh\nexit 3\n", fs::perms::owner_all,
       "the program ended before it started (exit status 3)"},
      {"killed", "#!/bin/sh\nkill -KILL $$\n", fs::perms::owner_all,
       "the program ended before it started (Killed)"},
      // Ends without a report although it closed the descriptor early.
      {"closes without a word", "#!/bin/sh\nexec 3>&-\nsleep 0.1\nexit 0\n", fs::perms::owner_all,
       "the program ended before it started (exit status 0)"},
  };
  for (const auto& c : cases) {
    fs::path program = script(dir.path() / c.name, c.body, c.perms);
    auto started = platform::start_successor(program, {}, 5s);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
  }
}

TEST(Successor, ASilentProgramIsStoppedAfterTheLimit) {
  test_support::TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  // The shell's exec keeps the process number, so the number written is that of the sleeping
  // process and no child is left behind when it is stopped.
  fs::path program = script(dir.path() / "silent", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  auto before = std::chrono::steady_clock::now();
  auto started = platform::start_successor(program, {}, 300ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the program gave no sign of starting in time");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  pid_t pid = std::atoi(file_text(pid_file).c_str());
  // An empty file gives 0, and kill(0, 0) would ask about the test's own process group and
  // succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 is not delivered, it asks whether the process exists. A killed process that nobody
  // has waited for still counts as existing, so this fails without the reaping.
  EXPECT_NE(::kill(pid, 0), 0) << "still running";  // stopped and reaped
}

TEST(Successor, TheNewProgramTakesItsDescriptorOnce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A fixed number lets the variable be written as plain text. The original is closed next, which
  // leaves 40 as the test's one descriptor for this end.
  int fd = ::dup2(pair[1], 40);
  ::close(pair[1]);
  ::setenv(platform::kRestartFdVariable, "40", 1);
  EXPECT_EQ(platform::take_restart_fd(), 40);
  EXPECT_EQ(std::getenv(platform::kRestartFdVariable), nullptr);
  EXPECT_EQ(platform::take_restart_fd(), -1);
  platform::report_started(fd);
  char byte = 0;
  EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 1);
  // A predecessor that is gone: reporting does not end this process.
  ::close(pair[0]);
  // Writing to a socket whose other end is closed raises SIGPIPE by default, which would end the
  // whole test run here.
  platform::report_started(fd);
  ::close(fd);

  // Empty text, trailing letters, a standard stream, a negative number and one too large for an
  // int are refused. "77" is well formed, but this test has opened no such descriptor.
  for (const char* bad : {"", "x", "3x", "1", "-4", "99999999999", "77"}) {
    ::setenv(platform::kRestartFdVariable, bad, 1);
    EXPECT_EQ(platform::take_restart_fd(), -1) << bad;
  }
}

}  // namespace
