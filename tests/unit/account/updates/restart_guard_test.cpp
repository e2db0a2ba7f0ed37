// The guard that the installing program becomes: it keeps the new version
// only once that has set up, and otherwise puts the previous one back.
#include "account/updates/restart_guard.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "account/updates/installation.hpp"
#include "account/updates/trial.hpp"
#include "platform/memory/memory_app.hpp"
#include "platform/successor.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of its statement, so the text is complete and the
// file no longer open for writing when a script is started from it. Permissions are set afterwards
// because a new file isn't executable; programs are written with owner_all.
void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A program that reports its loop, waits for the go-ahead, then runs `then`.
std::string new_version(const std::string& then) {
  // Descriptor 3 is the script's end of the socket. Writing 1 reports the loop, and dd then blocks
  // until one byte arrives. A script that is to count as set up has to write 2 in its own part.
  return "#!/bin/sh\nprintf 1 >&3\ndd bs=1 count=1 <&3 >/dev/null 2>&1\n" + then;
}

// Both folders lie side by side in one temporary folder. Each has a marker file reading "new" or
// "old", which tells a test which version is in place after the guard's decision.
struct RestartGuardTest : ::testing::Test {
  test_support::TempDir dir;
  fs::path installed = dir.path() / "zephrin";
  fs::path previous = dir.path() / ".zephrin-update-Kept01";

  // The state right after the swap: the new version installed, the
  // previous one kept beside it, the new program started and running.
  updates::Guard started(const std::string& program) {
    // Tests call this in a loop, so the remains of the round before are cleared first. If previous
    // is a link by then, only the link is removed and not the folder it leads to.
    fs::remove_all(installed);
    fs::remove_all(previous);
    write_text(installed / "zephrin-desktop", program, fs::perms::owner_all);
    write_text(installed / "marker", "new");
    write_text(previous / "zephrin-desktop", "old program", fs::perms::owner_all);
    write_text(previous / "marker", "old");
    // An empty file is enough: its presence is what makes the folder acceptable as an installation
    // to put back.
    write_text(previous / updates::kInstallationMarker, "");
    auto status = platform::start_successor(installed / "zephrin-desktop", {}, 10s);
    EXPECT_TRUE(status) << status.error();
    // Asked for only after the start, since it hands over the socket and process id of the program
    // just started.
    auto successor = platform::started_successor();
    EXPECT_TRUE(successor);
    updates::Guard guard;
    guard.socket = successor->socket;
    guard.successor = successor->pid;
    guard.installed = installed;
    guard.previous = previous;
    guard.program_name = "zephrin-desktop";
    return guard;
  }
};

// The script writes 2 and then ends by itself after a fifth of a second. Once it is set up, the
// guard deletes the previous installation and leaves the new one in place.
TEST_F(RestartGuardTest, KeepsANewVersionThatHasSetUp) {
  auto guard = started(new_version("printf 2 >&3\nsleep 0.2\n"));
  auto watched = updates::watch(guard, 10s);
  ASSERT_TRUE(watched.set_up) << watched.set_up.error();
  EXPECT_EQ(read_text(installed / "marker"), "new");
  EXPECT_FALSE(fs::exists(previous));
  // Had the guard already collected the process, waitpid would return -1 instead of its id. The
  // call also keeps the ended child from staying behind as a zombie.
  EXPECT_EQ(::waitpid(guard.successor, nullptr, 0), guard.successor);  // left to run, never stopped
}

// Four ways to fail give two messages. The guard goes by the socket: when it closes without a 2,
// the new version counts as ended, even in the last row, where the process itself runs on. Only
// silence on an open socket uses up the time limit.
TEST_F(RestartGuardTest, PutsThePreviousVersionBackWhenTheNewOneFailsInItsSetup) {
  struct Case {
    const char* what;
    std::string then;
    std::string error;
  };
  // The exec makes sleep take over the shell's process id, so that stopping the successor stops
  // the sleeper itself and leaves no child of the shell running.
  const Case cases[] = {
      {"ends", "exit 3\n", "the new version ended before it had set up"},
      {"crashes", "kill -SEGV $$\n", "the new version ended before it had set up"},
      {"stays silent", "exec sleep 30\n", "the new version did not finish setting up in time"},
      {"closes without a word", "exec 3>&-\nexec sleep 30\n", "the new version ended before it had set up"},
  };
  for (const auto& c : cases) {
    auto guard = started(new_version(c.then));
    auto before = std::chrono::steady_clock::now();
    auto watched = updates::watch(guard, 1500ms);
    ASSERT_FALSE(watched.set_up) << c.what;
    EXPECT_EQ(watched.set_up.error(), c.error) << c.what;
    EXPECT_TRUE(watched.undone.put_back) << c.what;
    // The sleepers would last 30 seconds, so staying under 10 shows that they were stopped and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << c.what;
    EXPECT_EQ(read_text(installed / "zephrin-desktop"), "old program") << c.what;
    EXPECT_EQ(read_text(installed / "marker"), "old") << c.what;
    EXPECT_FALSE(fs::exists(previous)) << c.what;
    // Signal 0 only asks whether the process exists. One that has ended but hasn't been waited for
    // still does, so a failure here means it was collected as well.
    EXPECT_NE(::kill(guard.successor, 0), 0) << c.what << ": still running";  // stopped and reaped
  }
}

TEST_F(RestartGuardTest, ThePreviousVersionStaysKeptWhenItCannotGoBack) {
  auto guard = started(new_version("exit 3\n"));
  // Changed after the start, so that the program runs normally and only the way back is blocked.
  guard.installed = dir.path() / "nowhere" / "zephrin";  // nothing to swap with
  auto watched = updates::watch(guard, 5s);
  ASSERT_FALSE(watched.set_up);
  EXPECT_EQ(watched.set_up.error(), "the new version ended before it had set up");
  ASSERT_FALSE(watched.undone.put_back);
  // Searching backwards from position 0 can match only at the start, which makes this a test of
  // the prefix. The reason inside the brackets is left open.
  EXPECT_EQ(watched.undone.put_back.error().rfind("the previous version couldn't be put back (", 0), 0u)
      << watched.undone.put_back.error();
  EXPECT_NE(watched.undone.put_back.error().find("and is kept in " + previous.string()), std::string::npos)
      << watched.undone.put_back.error();
  EXPECT_TRUE(watched.undone.settled);  // no record asks for the update again
  EXPECT_EQ(read_text(previous / "zephrin-desktop"), "old program");
}

// Only a whole previous installation goes back: a folder of its own (not a
// link to one) holding the marker and the program. Otherwise the new version
// stays, whatever is in `previous` stays too, and the update's record is
// marked abandoned, so that no start runs the new version on trial again.
TEST_F(RestartGuardTest, OnlyAWholePreviousInstallationIsPutBack) {
  fs::path elsewhere = dir.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string why;
    bool kept;  // `previous` is still a folder
  };
  // The functions refer to the fixture's paths and act when called, so they must run after
  // started() has built both folders anew.
  const Case cases[] = {
      {"gone", [&] { fs::remove_all(previous); }, previous.string() + " is gone", false},
      {"a link to a whole installation",
       [&] {
         fs::remove_all(elsewhere);
         fs::rename(previous, elsewhere);
         fs::create_directory_symlink(elsewhere, previous);
       },
       previous.string() + " is not a folder", false},
      {"a file", [&] {
         fs::remove_all(previous);
         write_text(previous, "old program");
       },
       previous.string() + " is not a folder", false},
      {"without the marker", [&] { fs::remove(previous / updates::kInstallationMarker); },
       previous.string() + " holds no " + updates::kInstallationMarker, true},
      {"without the program", [&] { fs::remove(previous / "zephrin-desktop"); },
       previous.string() + " holds no zephrin-desktop", true},
      {"with a link for the program",
       [&] {
         // The link leads to a real program inside the same folder and is still refused: the
         // program has to be a file itself.
         fs::rename(previous / "zephrin-desktop", previous / "program");
         fs::create_symlink("program", previous / "zephrin-desktop");
       },
       previous.string() + " holds no zephrin-desktop", true},
  };
  for (const auto& c : cases) {
    auto guard = started(new_version("exit 3\n"));
    // The record identifies the installed folder by its inode, which has to be read on each round
    // because started() creates that folder again.
    auto inode = updates::folder_inode(installed);
    ASSERT_TRUE(inode);
    // The record holds the bare name of the previous folder and not its path, as the check after
    // the guard's decision shows again.
    ASSERT_TRUE(updates::save_trial_record(installed, {previous.filename().string(), *inode, false}));
    c.spoil();
    auto watched = updates::watch(guard, 10s);
    ASSERT_FALSE(watched.set_up) << c.what;
    ASSERT_FALSE(watched.undone.put_back) << c.what;
    // The second half appears only while previous is still a folder. Without the marker, the
    // message gives the reason in brackets and then where the version is kept; with previous gone,
    // it stops at the closing bracket.
    EXPECT_EQ(watched.undone.put_back.error(), "the previous version couldn't be put back (" + c.why + ")" +
                                                   (c.kept ? " and is kept in " + previous.string() : ""))
        << c.what;
    EXPECT_TRUE(watched.undone.settled) << c.what;
    EXPECT_EQ(read_text(installed / "marker"), "new") << c.what;
    auto record = updates::load_trial_record(installed);
    // Two questions in one: whether loading worked, and whether there was a record to load.
    ASSERT_TRUE(record && *record) << c.what;
    EXPECT_TRUE((*record)->abandoned) << c.what;
    EXPECT_FALSE((*record)->confirmed) << c.what;
    EXPECT_EQ((*record)->previous, previous.filename().string()) << c.what;
    // symlink_status looks at the entry itself without following it, so a link counts as present
    // in its own right. Apart from the row that deletes it, whatever stood at previous must still
    // be there.
    EXPECT_EQ(fs::symlink_status(previous).type() != fs::file_type::not_found, c.what != std::string("gone"))
        << c.what;
    updates::remove_trial_record(installed);
  }
}

// The program's own arguments end with a "--" here, which must come back as an argument: only the
// first one separates them from the guard's values.
TEST(RestartGuardCommandLine, RoundTripsAndRefusesOtherArguments) {
  updates::Guard guard;
  guard.socket = 7;
  guard.successor = 4242;
  guard.lock = 9;
  guard.installed = "/opt/zephrin";
  guard.previous = "/opt/.zephrin-update-x";
  guard.program_name = "zephrin-desktop";
  guard.args = {"/opt/zephrin/zephrin-desktop", "--at-login", "--"};
  // A lock of -1 must survive the round trip just as a real descriptor does, while -2 is among the
  // refused values below.
  for (int lock : {9, -1}) {
    guard.lock = lock;
    auto line = updates::guard_command_line(guard);
    auto back = updates::read_guard_command_line(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->socket, 7);
    EXPECT_EQ(back->successor, 4242);
    EXPECT_EQ(back->lock, lock);
    EXPECT_EQ(back->installed, guard.installed);
    EXPECT_EQ(back->previous, guard.previous);
    EXPECT_EQ(back->program_name, guard.program_name);
    EXPECT_EQ(back->args, guard.args);
  }

  // Apart from the first two, which don't ask for a guard at all, each line spoils one thing: the
  // separator is missing or replaced, the socket is no number, an id or descriptor is out of
  // range, or the installed folder is empty. Descriptors up to 2 are the standard streams, and a
  // process id of -1 would make kill address every process it may signal.
  const std::vector<std::vector<std::string>> refused = {
      {"zephrin-desktop"},
      {"zephrin-desktop", "--at-login"},
      {"z", "--guard-new-version", "7", "4242", "9", "/opt/zephrin", "/opt/.k", "zephrin-desktop"},
      {"z", "--guard-new-version", "x", "4242", "9", "/opt/zephrin", "/opt/.k", "zephrin-desktop", "--"},
      {"z", "--guard-new-version", "2", "4242", "9", "/opt/zephrin", "/opt/.k", "zephrin-desktop", "--"},
      {"z", "--guard-new-version", "7", "-1", "9", "/opt/zephrin", "/opt/.k", "zephrin-desktop", "--"},
      {"z", "--guard-new-version", "7", "4242", "2", "/opt/zephrin", "/opt/.k", "zephrin-desktop", "--"},
      {"z", "--guard-new-version", "7", "4242", "-2", "/opt/zephrin", "/opt/.k", "zephrin-desktop", "--"},
      {"z", "--guard-new-version", "7", "4242", "9", "", "/opt/.k", "zephrin-desktop", "--"},
      {"z", "--guard-new-version", "7", "4242", "9", "/opt/zephrin", "/opt/.k", "zephrin-desktop", "x"},
  };
  for (const auto& args : refused) EXPECT_FALSE(updates::read_guard_command_line(args)) << args.size();
}

// The update's record goes with the guard's decision, whichever it is; a
// decision to keep marks it confirmed before the previous installation goes.
TEST_F(RestartGuardTest, TheUpdatesRecordGoesWithTheDecision) {
  // Both outcomes leave neither a record nor a previous folder, but for different reasons: a
  // version that set up has the previous one deleted, while a failed one has it moved back into
  // the installed place. The marker tells the two apart.
  for (bool sets_up : {true, false}) {
    auto guard = started(new_version(sets_up ? "printf 2 >&3\nsleep 0.2\n" : "exit 3\n"));
    auto inode = updates::folder_inode(installed);
    ASSERT_TRUE(inode);
    ASSERT_TRUE(updates::save_trial_record(installed, {previous.filename().string(), *inode, false}));
    auto watched = updates::watch(guard, 10s);
    EXPECT_EQ(static_cast<bool>(watched.set_up), sets_up);
    EXPECT_FALSE(fs::exists(updates::trial_record_path(installed))) << sets_up;
    EXPECT_EQ(read_text(installed / "marker"), sets_up ? "new" : "old");
    EXPECT_FALSE(fs::exists(previous));
    ::waitpid(guard.successor, nullptr, 0);
  }
}

// Without a new version started, the end of the process is a plain one.
TEST(RestartGuardHandOver, NothingToGuardWithoutARestart) {
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path() / "app"};
  // Getting past this call is the whole check, since a process that had become a guard would not
  // come back here.
  updates::become_guard(app);  // returns
  SUCCEED();
}

}  // namespace
