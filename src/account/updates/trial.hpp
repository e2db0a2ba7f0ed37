#pragma once
// An update on trial: from the moment its folder is made until the new
// version has set up (or has been undone), a small record beside the
// installation says where the previous installation is kept, so that an
// update whose installing process or guard is lost is finished at the next
// start instead of stranding the previous installation.
//
// The record is ".<installation>-update.json" in the folder that holds the
// installation, written atomically:
//   {"previous":".<installation>-update-XXXXXX","inode":N,"confirmed":false}
// `previous` names the folder beside the installation into which the new
// installation was unpacked and which, once the two are swapped, holds the
// previous installation; `inode` is the number of the folder the new
// installation was unpacked into (both folders lie on one file system, and
// the number stays through a restart of the computer), so the installation's
// own number tells whether the swap is in effect; `confirmed` is set once the
// new version has set up, before the previous installation is removed.
// A fourth key, "abandoned":true, is written only when a new version that
// failed could not be undone (its previous installation could not be put
// back): the new version then stays installed, and no start takes the update
// up again, so a start never runs it on trial twice. Records without it are
// those of every trial still under way, as earlier versions wrote them.
//
// Whoever acts on the record (the installing process, its guard, or a start
// that finishes a lost guard's work) holds the trial lock first: an
// exclusive lock on the folder that holds the installation, which the
// system lets go when its holder ends however it ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace updates {

namespace fs = std::filesystem;

struct TrialRecord {
  std::string previous;  // a folder's name beside the installation
  std::uint64_t inode = 0;
  bool confirmed = false;
  bool abandoned = false;  // undone in vain: the new version stays, and nobody acts on the record
};

// Where the record of an update of `installed` lives.
fs::path trial_record_path(const fs::path& installed);

// The prefix of the folders an update of `installed` makes beside it.
std::string trial_folder_prefix(const fs::path& installed);

// The record as written, and back. Reading is strict: exactly the three keys
// with their types, or those and "abandoned" (true or false), and a
// `previous` that can only be a folder of an update of `installed` (no path,
// no other name). The error says what is wrong.
std::string trial_record_text(const TrialRecord& record);
core::Result<TrialRecord> read_trial_record(std::string_view text, const fs::path& installed);

// Writes the record atomically; removes it. The errors are the system's text.
core::Status save_trial_record(const fs::path& installed, const TrialRecord& record);
void remove_trial_record(const fs::path& installed);

// Reads the record of `installed`: none when there is none; an error when
// it cannot be read or is not one.
core::Result<std::optional<TrialRecord>> load_trial_record(const fs::path& installed);

// The inode number of a folder, none when it is no folder or cannot be read.
std::optional<std::uint64_t> folder_inode(const fs::path& folder);

// The trial lock of `installed`, held by this process: a descriptor, closed
// on exec unless handed over. Taken without waiting: none when another
// process holds it (or the folder cannot be opened).
class TrialLock {
 public:
  static std::optional<TrialLock> try_take(const fs::path& installed);
  // Waits up to `limit` for the process that holds it to let go; none when
  // the limit passed first or the folder cannot be opened. `waiting` is
  // called once, when another process makes it wait.
  static std::optional<TrialLock> take(const fs::path& installed, std::chrono::milliseconds limit,
                                       const std::function<void()>& waiting = {});
  // A lock handed over through exec at descriptor `fd`.
  static TrialLock adopt(int fd) { return TrialLock(fd); }
  TrialLock() = default;
  TrialLock(TrialLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TrialLock& operator=(TrialLock&& other) noexcept;
  TrialLock(const TrialLock&) = delete;
  TrialLock& operator=(const TrialLock&) = delete;
  ~TrialLock();

  bool held() const { return fd_ >= 0; }
  // Whether this is the trial lock of `installed`.
  bool covers(const fs::path& installed) const;
  int fd() const { return fd_; }
  // Lets go of the lock (closes the descriptor).
  void release();

 private:
  explicit TrialLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace updates
