#pragma once
// The end of a process that installed an update. Once the new version's
// event loop runs, this process ends its own work (its exit hooks run as on
// any exit) and replaces itself with a fresh run of its own program, the
// guard: it has no threads, windows or tasks left, so the new version may
// set up. The guard tells the new version to go ahead and waits for its
// report that it has set up (its main window exists and shows its first
// page, see platform/successor.hpp). Then the previous installation is
// removed. A new version that ends, crashes or stays silent before that
// report is stopped, the previous installation is put back and started
// again, so a version that fails in its setup is undone like one that never
// starts. Should the previous installation not go back (it is gone, or no
// longer a whole installation), the new version stays, is no longer on trial
// and is started once more: nothing runs it on trial twice. The guard sees its job
// through: the signals that end a session (SIGTERM, SIGINT, SIGHUP) do not
// stop it. Should it be lost all the same, the update's record beside the
// installation (trial.hpp) lets the next start of the application finish
// its job.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/updates/installation.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace updates {

namespace fs = std::filesystem;

// The first argument that makes the program a guard.
inline constexpr const char* kGuardArgument = "--guard-new-version";

// How long the new version may take from the go-ahead to its report.
inline constexpr std::chrono::seconds kSetUpLimit{60};

// How long a start of the application waits for an update's trial under way
// to end: the set-up limit, and time to stop the new version and put the
// previous one back.
inline constexpr std::chrono::seconds kTrialWaitLimit = kSetUpLimit + std::chrono::seconds(15);

// Set once a new version runs: this process is ending, nothing more is
// installed, and it becomes the new version's guard at its end.
struct Restarting {
  fs::path installed;        // the installation, now the new version's
  fs::path previous;         // where the previous installation is kept
  std::string program_name;  // the program's file name in both
};

struct Guard {
  int socket = -1;          // to the new version
  pid_t successor = -1;     // the new version's process, a child of this one
  int lock = -1;            // the update's trial lock, held by this process (-1: none)
  fs::path installed;
  fs::path previous;
  std::string program_name;
  std::vector<std::string> args;  // the application's command line, argv[0] included
};

// The guard's command line (argv[0] included), and back; none when the
// arguments are not a guard's.
std::vector<std::string> guard_command_line(const Guard& guard);
std::optional<Guard> read_guard_command_line(const std::vector<std::string>& args);

struct Watched {
  core::Status set_up;  // fine when the new version has set up; else what became of it
  Undone undone;        // when it has not: what became of the previous version
};

// Gives the new version its go-ahead and waits up to `limit` for its report.
// Reported: the update's record is marked confirmed, then the previous
// installation and the record are removed. Otherwise the new version is
// stopped and reaped and the update undone (undo_update): the previous
// installation put back and the record removed, or, should the previous
// installation not go back, the new one left installed and the record
// marked abandoned.
Watched watch(const Guard& guard, std::chrono::milliseconds limit = kSetUpLimit);

// The guard's whole run, deaf to SIGTERM, SIGINT and SIGHUP: watch, then,
// when the new version failed, say why on standard error and start what is
// installed now in place of this process (with the signals' default actions
// and without the lock): the previous version put back, or else, once, the
// new version, no longer on trial. The exit status.
int run_guard(const Guard& guard);

// At the start of the application, before anything else: when an update of
// this program's installation is on trial and nobody watches it (its
// installing process or guard was lost), finishes it. Confirmed, or not
// swapped in: what is left beside the installation is removed and the start
// goes on (none). Swapped in and not confirmed: this process becomes the
// guard: it starts the new version again with the same `args` (argv[0]
// included) and watches it as run_guard does; the result is the exit status.
// Abandoned (an earlier undo could not put the previous installation back):
// the record and what it names are left as they are and the start goes on,
// so the new version runs on trial at most once. A process started as a new
// version (ZEPHRIN_RESTART_FD) is watched already and goes on. A record that
// cannot be read is left as it is, with a line on standard error.
//
// When somebody is at work on the update (its installing process, its
// guard, or another start), the start waits up to kTrialWaitLimit for the
// end of that work, saying so on standard error, and then finishes what is
// left as above. Whenever it found a record, the start goes on only as the
// program installed now: the trial may have swapped the installation while
// it waited, so a program that is no longer the installed one (the new
// version undone, or the previous one replaced) is replaced by the installed
// program with the same `args`. Should the wait run out, that is said on
// standard error and the start goes on the same way, without the trial.
std::optional<int> finish_trial_at_start(const std::vector<std::string>& args);

// At the end of a process that started a new version (`Restarting` is
// managed): replaces this process with the guard. Returns when there is
// nothing to guard, or when the guard cannot be run (the previous
// installation is then removed, as the new version runs on unguarded).
void become_guard(platform::App& app);

}  // namespace updates
