// The real program as the guard that an installing process becomes: it keeps
// a new version that reports its setup, and puts back and starts again the
// previous version when the new one ends first; the end of a session does
// not stop it, and when it is lost all the same, the next start of the
// application finishes its job.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "account/updates/restart_guard.hpp"
#include "account/updates/trial.hpp"
#include "app_harness.hpp"

namespace e2e {
namespace {

void put_owner_only(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all);
}

pid_t spawn(const std::vector<std::string>& args, std::vector<int> keep) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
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
  fs::path root = dir.path() / "opt";  // the installation and what lies beside it
  fs::path installed = root / "zephrin";
  fs::path previous = root / ".zephrin-update-Kept01";
  fs::path restarted = dir.path() / "restarted";
  fs::path ignored = dir.path() / "ignored";  // the previous version's ignored signals
  int guard_end = -1, successor_end = -1;
  pid_t successor = -1;

  void SetUp() override {
    put_owner_only(installed / "zephrin-desktop", "#!/bin/sh\nexit 0\n");
    put_owner_only(installed / "marker", "new");
    // The previous version, started again, records its arguments and the
    // signals it ignores.
    put_owner_only(previous / "zephrin-desktop", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + restarted.string() +
                                                    "'\nsed -n 's/^SigIgn:\\t//p' /proc/$$/status > '" +
                                                    ignored.string() + "'\n");
    put_owner_only(previous / "marker", "old");
    put_owner_only(previous / "zephrin-desktop.installation", "");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    guard_end = pair[0];
    successor_end = pair[1];
    successor = spawn({"/bin/sleep", "30"}, {});  // the new version, still running
  }
  void TearDown() override {
    if (successor > 0) {
      ::kill(successor, SIGKILL);
      ::waitpid(successor, nullptr, 0);
    }
    if (successor_end >= 0) ::close(successor_end);
  }

  // A start of the installed program from a script that records how it
  // ended (in the file it returns) and then keeps the display open for the
  // new version that it leaves running: dir/start.sh.
  fs::path start_script_recording_its_end() {
    fs::path status = dir.path() / "start-status";
    write_file(dir.path() / "start.sh",
               "#!/bin/sh\n'" + (installed / "zephrin-desktop").string() + "' \"$@\"\necho $? > '" +
                   status.string() + "'\nexec sleep 60\n",
               true);
    return status;
  }

  // Runs the real program as the guard; its process. `lock`: the trial lock
  // to hand over to it, as the installing process does.
  pid_t start_guard(std::optional<updates::TrialLock> lock = std::nullopt) {
    ::fcntl(guard_end, F_SETFD, 0);
    updates::Guard guard;
    if (lock) {
      ::fcntl(lock->fd(), F_SETFD, 0);
      guard.lock = lock->fd();
    }
    guard.socket = guard_end;
    guard.successor = successor;
    guard.installed = installed;
    guard.previous = previous;
    guard.program_name = "zephrin-desktop";
    guard.args = {(installed / "zephrin-desktop").string(), "--at-login"};
    auto args = updates::guard_command_line(guard);
    args[0] = app_path().string();
    pid_t pid = spawn(args, {guard_end, guard.lock});
    ::close(guard_end);
    return pid;
  }

  // The go-ahead the guard sends.
  bool go_ahead() {
    char byte = 0;
    return ::recv(successor_end, &byte, 1, 0) == 1;
  }

  // The signals by which a session ends, sent to the guard while it waits.
  void end_the_session(pid_t guard) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(::kill(guard, sig), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::waitpid(guard, nullptr, WNOHANG), 0) << "the guard ended";
  }

  // This build's program as the new version, in a folder of its own, with
  // the record the installing process wrote before it swapped the folders
  // (or `record` in its place).
  void install_this_build(std::optional<std::string> record = std::nullopt) {
    fs::remove(installed / "zephrin-desktop");
    std::error_code error;
    fs::create_hard_link(app_path(), installed / "zephrin-desktop", error);
    if (error) fs::copy_file(app_path(), installed / "zephrin-desktop");
    write_file(installed / "zephrin-desktop.installation", "new");
    fs::create_directory_symlink(app_path().parent_path() / "web-extensions", installed / "web-extensions");
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    write_file(root / ".zephrin-update.json",
               record.value_or("{\"previous\":\".zephrin-update-Kept01\",\"inode\":" + std::to_string(st.st_ino) +
                               ",\"confirmed\":false}"));
  }

  // The guard at work, killed: nothing of its job is done.
  void lose_the_guard() {
    pid_t guard = start_guard();
    ASSERT_TRUE(go_ahead());
    ::kill(guard, SIGKILL);
    ::waitpid(guard, nullptr, 0);
    pid_t ended = std::exchange(successor, -1);
    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    ASSERT_EQ(read_text(previous / "marker"), "old");
    ASSERT_TRUE(fs::exists(root / ".zephrin-update.json"));
  }

  std::vector<std::string> beside_installation() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A second start of the application, run while the guard, holding the
  // trial lock, watches the new version; returned once it says that it
  // waits for the trial's end (or after 10 s).
  AppOptions second_start(ReportService& service) {
    AppOptions options;
    options.program = installed / "zephrin-desktop";
    options.args = {"--second"};
    options.start_path = "app-info.html?report=" + service.base();
    return options;
  }
  void until_it_waits(RunningApp& start) {
    for (int i = 0; i < 100 && start.log().find("this start waits for its end") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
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

TEST_F(UpdateGuardE2e, TheEndOfTheSessionDoesNotStopItsJob) {
  pid_t guard = start_guard();
  ASSERT_TRUE(go_ahead());
  end_the_session(guard);
  ASSERT_EQ(::send(successor_end, "2", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(exit_status(guard), std::optional<int>(0));
  EXPECT_EQ(read_text(installed / "marker"), "new");
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(UpdateGuardE2e, TheEndOfTheSessionDoesNotStopItsUndo) {
  pid_t guard = start_guard();
  ASSERT_TRUE(go_ahead());
  end_the_session(guard);
  ::close(std::exchange(successor_end, -1));  // the new version ends in its setup
  EXPECT_EQ(exit_status(guard), std::optional<int>(0));
  EXPECT_EQ(read_text(installed / "marker"), "old");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(read_text(restarted), "--at-login ");
  // The previous version runs with the signals' default actions.
  std::uint64_t mask = std::stoull(read_text(ignored), nullptr, 16);
  EXPECT_EQ(mask & ((1u << (SIGTERM - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGHUP - 1))), 0u) << read_text(ignored);
}

// The guard lost, the next start of the application watches the new version
// in its place: one that sets up stays, and nothing is left beside it.
TEST_F(UpdateGuardE2e, ALostGuardsNewVersionThatSetsUpIsKeptAtTheNextStart) {
  install_this_build();
  lose_the_guard();
  const fs::path status = start_script_recording_its_end();
  ReportService service;
  AppOptions options;
  options.program = dir.path() / "start.sh";
  options.start_path = "app-info.html?report=" + service.base();
  RunningApp app(service, options);
  auto report = service.wait("app_info");
  ASSERT_TRUE(report) << app.log();
  EXPECT_EQ((*report)["ok"], true);
  // The start that watched it ends once the new version has set up.
  for (int i = 0; i < 300 && !fs::exists(status); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_text(status), "0\n") << app.log();
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"zephrin"});
  EXPECT_EQ(read_text(installed / "marker"), "new");
}

// One that fails its setup is undone: the previous version is back and runs.
TEST_F(UpdateGuardE2e, ALostGuardsNewVersionThatFailsIsUndoneAtTheNextStart) {
  install_this_build();
  lose_the_guard();
  ReportService service;
  AppOptions options;
  options.program = installed / "zephrin-desktop";
  options.args = {"--at-login"};
  write_file(dir.path() / "data", "a file, so the setup fails");
  options.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
  RunningApp app(service, options);
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0)) << app.log();
  EXPECT_EQ(read_text(restarted), "--at-login ") << app.log();
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"zephrin"});
  EXPECT_EQ(read_text(installed / "marker"), "old");
}

// A new version whose first page waits on an image that the site stalls for
// 90 s is kept once that page has been on show for a few seconds, long
// before the set-up limit, and while the image still loads.
TEST_F(UpdateGuardE2e, ANewVersionWhoseFirstPageWaitsOnAStalledImageIsKept) {
  install_this_build();
  lose_the_guard();
  const fs::path status = start_script_recording_its_end();
  ReportService service;
  test_support::Answer stalled(200, {{"Content-Type", "image/png"}}, "late");
  stalled.delay = 90s;
  service.service().answer("/api/e2e/stalled.png", stalled);
  AppOptions options;
  options.program = dir.path() / "start.sh";
  options.start_path = "stalled-image.html?report=" + service.base();
  RunningApp app(service, options);
  ASSERT_TRUE(service.wait("shown", 30s)) << app.log();
  // The start that watched it ends a few seconds after the page is on show.
  for (int i = 0; i < 150 && !fs::exists(status); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_text(status), "0\n") << app.log();
  EXPECT_EQ(service.service().count("/api/e2e/stalled.png"), 1u);
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"zephrin"});
  EXPECT_EQ(read_text(installed / "marker"), "new");
}

// The previous version gone, a new version that fails its setup can't be
// undone: the start runs it on trial once, says why, marks the record so that
// no start tries again, and starts the installed version once more (which
// fails its setup again and ends). A later start runs the application.
TEST_F(UpdateGuardE2e, ANewVersionThatCannotBeUndoneRunsOnTrialOnce) {
  install_this_build();
  lose_the_guard();
  fs::remove_all(previous);
  ReportService service;
  AppOptions options;
  options.program = installed / "zephrin-desktop";
  options.args = {"--at-login"};
  options.start_path = "app-info.html?report=" + service.base();
  AppOptions failing = options;
  fs::path not_a_folder = dir.path() / "data";
  write_file(not_a_folder, "a file, so the setup fails");
  failing.env["XDG_DATA_HOME"] = not_a_folder.string();
  {
    RunningApp app(service, failing);
    auto ended = app.wait_exit(30s);
    std::string log = app.log();
    EXPECT_EQ(ended, std::optional<int>(1)) << log;
    // One trial, and each start of the program fails its setup with the
    // system's text for the data folder.
    auto lines = [&log](const std::string& text) {
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(lines("the previous version couldn't be put back (" + previous.string() + " is gone)"), 1u) << log;
    EXPECT_GE(lines("Not a directory\n"), 1u) << log;
    EXPECT_LE(lines("Not a directory\n"), 2u) << log;
  }
  EXPECT_EQ(read_text(installed / "marker"), "new");
  EXPECT_NE(read_text(root / ".zephrin-update.json").find("\"abandoned\":true"), std::string::npos)
      << read_text(root / ".zephrin-update.json");

  RunningApp later(service, options);
  auto report = service.wait("app_info", 30s);
  ASSERT_TRUE(report) << later.log();
  EXPECT_EQ((*report)["ok"], true);
  EXPECT_EQ(later.log().find("couldn't be installed"), std::string::npos) << later.log();
}

// A start that finds the record of an update that is over (the new version
// confirmed, or never swapped in or swapped back) removes what is left and
// goes on as any start; a record it cannot read is left alone.
TEST_F(UpdateGuardE2e, AStartRemovesWhatAnUpdateThatIsOverLeft) {
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  struct Case {
    const char* what;
    std::string record;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"confirmed", R"({"previous":".zephrin-update-Kept01","inode":)" + std::to_string(st.st_ino) + R"(,"confirmed":true})",
       {"zephrin"}},
      {"not swapped in", R"({"previous":".zephrin-update-Kept01","inode":1,"confirmed":false})", {"zephrin"}},
      {"unreadable", R"({"previous":"../zephrin-update-Kept01","inode":1,"confirmed":false})",
       {".zephrin-update-Kept01", ".zephrin-update.json", "zephrin"}},
  };
  ReportService service;
  for (const auto& c : cases) {
    fs::remove_all(installed / "web-extensions");
    install_this_build(c.record);
    put_owner_only(previous / "marker", "left");
    AppOptions options;
    options.program = installed / "zephrin-desktop";
    options.start_path = "app-info.html?report=" + service.base() + "&case=" + c.what;
    RunningApp app(service, options);
    for (int i = 0; i < 300 && service.all("app_info").size() < static_cast<std::size_t>(&c - cases + 1); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(service.all("app_info").size(), static_cast<std::size_t>(&c - cases + 1)) << c.what << app.log();
    EXPECT_EQ(beside_installation(), c.left) << c.what;
    EXPECT_EQ(read_text(installed / "marker"), "new") << c.what;
  }
}

// A start while an update is on trial (its guard holds the trial lock, the
// record lies beside the installation) waits for the trial's end and then
// starts what is installed: the previous version, put back because the new
// one failed, and not a second copy of the new one that runs on from its
// removed folder.
TEST_F(UpdateGuardE2e, AStartDuringATrialStartsThePreviousVersionOnceTheNewOneIsUndone) {
  install_this_build();
  fs::path started = dir.path() / "started";
  put_owner_only(previous / "zephrin-desktop", "#!/bin/sh\necho \"$@\" >> '" + started.string() + "'\n");
  pid_t guard = start_guard(updates::TrialLock::try_take(installed));
  ASSERT_TRUE(go_ahead());
  ReportService service;
  RunningApp start(service, second_start(service));
  until_it_waits(start);
  EXPECT_FALSE(fs::exists(started));
  ::close(std::exchange(successor_end, -1));  // the new version fails in its setup
  EXPECT_EQ(exit_status(guard), std::optional<int>(0));  // the guard became the previous version
  EXPECT_EQ(start.wait_exit(20s), std::optional<int>(0)) << start.log();
  std::vector<std::string> runs;
  std::ifstream lines(started);
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"--at-login", "--second"})) << start.log();
  EXPECT_TRUE(service.all("app_info").empty()) << "the new version ran: " << start.log();
  EXPECT_EQ(read_text(installed / "marker"), "old");
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"zephrin"});
}

// One whose new version sets up: the start runs the application, now the
// new version, once the trial is over, and not before.
TEST_F(UpdateGuardE2e, AStartDuringATrialRunsTheNewVersionOnceItIsKept) {
  install_this_build();
  pid_t guard = start_guard(updates::TrialLock::try_take(installed));
  ASSERT_TRUE(go_ahead());
  ReportService service;
  RunningApp start(service, second_start(service));
  until_it_waits(start);
  EXPECT_TRUE(service.all("app_info").empty()) << "it ran during the trial: " << start.log();
  ASSERT_EQ(::send(successor_end, "2", 1, MSG_NOSIGNAL), 1);  // the new version has set up
  EXPECT_EQ(exit_status(guard), std::optional<int>(0));
  auto report = service.wait("app_info", 30s);
  ASSERT_TRUE(report) << start.log();
  EXPECT_EQ((*report)["ok"], true);
  EXPECT_EQ(read_text(installed / "marker"), "new");
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"zephrin"});
}

}  // namespace
}  // namespace e2e
