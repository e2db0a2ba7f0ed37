#pragma once
// The installation that an update replaces: a folder that belongs to the
// application alone, recognised by the marker file that the build installs
// and every update bundle carries. An update never touches a folder without
// it (a bin/ folder shared with other programs, a build folder).
//
// The new installation is unpacked into a fresh folder beside the installed
// one, checked, and the two are swapped in one step. The previous
// installation is kept until the new program has started; if it cannot
// start, the two are swapped back, so the installation is again exactly the
// one before.
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace updates {

namespace fs = std::filesystem;

inline constexpr const char* kInstallationMarker = "zephrin-desktop.installation";

// The folder an update replaces for the running program `program`: the
// program's own folder, when it carries the marker. The error says why not.
core::Result<fs::path> installation_folder(const fs::path& program);

// Checks an unpacked installation before it goes in: it holds the program
// `program_name` as a regular executable file and the marker, and every link
// in it leads to something inside it. The error is the updater's text.
core::Status check_installation(const fs::path& folder, const std::string& program_name);

// Replaces the installation `installed`, whose program is `program_name`:
// `fill` unpacks the new installation into a fresh empty folder beside it,
// which is checked and swapped in; `start` then starts the new program and
// is given the folder that now holds the previous installation. When `start`
// fails, the previous installation is swapped back and the new one removed.
// When it succeeds, the previous installation stays in that folder: whoever
// watches the new program removes it once the new program has set up, or
// puts it back (put_back) when the new program fails. From the fresh folder's
// making on, the update's record lies beside the installation (trial.hpp);
// it goes when the replacement fails, and stays for the watcher when it
// succeeds. One replacement runs at a time, in this process under its trial
// lock, which a successful one keeps for the watcher (kept_trial_lock). The
// error is the first failure's text.
core::Status replace_installation(const fs::path& installed, const std::string& program_name,
                                  const std::function<core::Status(const fs::path& fresh)>& fill,
                                  const std::function<core::Status(const fs::path& previous)>& start);

// The descriptor of the trial lock that the last successful replacement
// kept (closed on exec), or -1.
int kept_trial_lock();

// Checks the folder that keeps the previous installation before it goes
// back: a folder itself (not a link to one) that holds the marker and the
// program `program_name`, both regular files. The error says what is wrong.
core::Status check_kept_installation(const fs::path& previous, const std::string& program_name);

// Swaps the previous installation, kept in `previous`, back in at
// `installed` once check_kept_installation passes, and removes the one it
// replaced. The error says what is wrong with `previous`, or is the system's
// text.
core::Status put_back(const fs::path& installed, const fs::path& previous, const std::string& program_name);

// What became of an update whose new version failed (undo_update).
struct Undone {
  // Fine: the previous installation is back and the update's record gone.
  // Otherwise why it could not go back, and where it is kept if it is.
  core::Status put_back;
  // Nothing will run the new version on trial again: it was put back, or
  // the record is marked abandoned (or gone). False only when the record
  // still asks for the update to be finished and could not be changed.
  bool settled = true;
};

// Undoes an update of `installed` whose new version failed, by its trial
// lock's holder: puts the previous installation back (put_back) and removes
// the record. When the previous installation can't go back, the new one
// stays installed and the record is marked abandoned, so that no start runs
// the new version on trial again; whatever is left in `previous` stays.
Undone undo_update(const fs::path& installed, const fs::path& previous, const std::string& program_name);

}  // namespace updates
