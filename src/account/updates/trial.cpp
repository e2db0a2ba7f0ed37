/*
 * Keeps the state of an update in a small JSON file beside the installation, and serialises those
 * who act on it through a flock on the folder that holds both. Saving turns a TrialRecord into
 * text and writes it atomically; loading reads a bounded amount and passes it to the strict
 * reader, which ties the record to the installation's name. None of the record functions takes or
 * checks the lock, so a caller holds a TrialLock across its load, decision and save.
 */
#include "account/updates/trial.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/system_text.hpp"

namespace updates {
namespace {

// A record is a few dozen bytes; anything much longer is not one.
constexpr std::size_t kMostRecordBytes = 4096;

// The six characters that mkdtemp puts in place of "XXXXXX".
bool temporary_suffix(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) return false;
  }
  return true;
}

// The record is const, so the lookup cannot add a missing key: the caller makes sure that `key` is
// there, as read_trial_record does by counting. A negative or fractional number is refused too.
core::Result<std::uint64_t> unsigned_number(const core::Json& record, const char* key) {
  const auto& value = record[key];
  if (!value.is_number_unsigned()) return core::fail(std::string("its ") + key + " is not a number");
  return value.get<std::uint64_t>();
}

}  // namespace

// "/opt/zeph" gives "/opt/.zeph-update.json". The path must not end in a slash, or its filename is
// empty.
fs::path trial_record_path(const fs::path& installed) {
  return installed.parent_path() / ("." + installed.filename().string() + "-update.json");
}

std::string trial_folder_prefix(const fs::path& installed) {
  return "." + installed.filename().string() + "-update-";
}

std::string trial_record_text(const TrialRecord& record) {
  core::Json json = core::Json::object();
  json["previous"] = record.previous;
  json["inode"] = record.inode;
  json["confirmed"] = record.confirmed;
  // Only when set, so that the record of a trial under way stays the one
  // that earlier versions read.
  if (record.abandoned) json["abandoned"] = true;
  return core::compact(json);
}

core::Result<TrialRecord> read_trial_record(std::string_view text, const fs::path& installed) {
  if (text.size() > kMostRecordBytes) return core::fail("it is too long");
  auto json = core::parse_strict(text, 1);
  if (!json || !json->is_object()) return core::fail("it is not a JSON object");
  for (const auto& [key, value] : json->items()) {
    if (key != "previous" && key != "inode" && key != "confirmed" && key != "abandoned") {
      return core::fail("it has an unknown key");
    }
  }
  // The loop above let only the four known names through, so the count alone proves that previous,
  // inode and confirmed are all present for the lookups below.
  if (json->size() != (json->contains("abandoned") ? 4u : 3u)) return core::fail("it lacks a key");
  TrialRecord record;
  const auto& previous = (*json)["previous"];
  if (!previous.is_string()) return core::fail("its previous is not a text");
  record.previous = previous.get<std::string>();
  std::string prefix = trial_folder_prefix(installed);
  // The length is compared first, which keeps the substr in range. For "zeph" the prefix
  // ".zeph-update-" has 13 characters, so only names of 19 pass.
  if (record.previous.size() != prefix.size() + 6 || record.previous.compare(0, prefix.size(), prefix) != 0 ||
      !temporary_suffix(std::string_view(record.previous).substr(prefix.size()))) {
    return core::fail("its previous is not a folder of an update beside the installation");
  }
  auto inode = unsigned_number(*json, "inode");
  if (!inode) return core::fail(inode.error());
  record.inode = *inode;
  const auto& confirmed = (*json)["confirmed"];
  if (!confirmed.is_boolean()) return core::fail("its confirmed is not true or false");
  record.confirmed = confirmed.get<bool>();
  if (json->contains("abandoned")) {
    const auto& abandoned = (*json)["abandoned"];
    if (!abandoned.is_boolean()) return core::fail("its abandoned is not true or false");
    record.abandoned = abandoned.get<bool>();
  }
  return record;
}

core::Status save_trial_record(const fs::path& installed, const TrialRecord& record) {
  return core::write_atomic(trial_record_path(installed), trial_record_text(record));
}

void remove_trial_record(const fs::path& installed) { ::unlink(trial_record_path(installed).c_str()); }

core::Result<std::optional<TrialRecord>> load_trial_record(const fs::path& installed) {
  fs::path path = trial_record_path(installed);
  // With O_NOFOLLOW a symbolic link in the record's place is an error, not a missing record; only
  // ENOENT counts as none.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return std::optional<TrialRecord>();
  if (fd < 0) return core::fail(core::system_text(errno));
  std::string text;
  char buffer[1024];
  // Stops once past the limit: 4096 bytes allow one more read, and the up to 5120 then held are
  // refused as too long by read_trial_record.
  while (text.size() <= kMostRecordBytes) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, since close may change errno.
      int code = errno;
      ::close(fd);
      return core::fail(core::system_text(code));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto record = read_trial_record(text, installed);
  if (!record) return core::fail(record.error());
  return std::optional<TrialRecord>(std::move(*record));
}

std::optional<std::uint64_t> folder_inode(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder yields none.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<TrialLock> TrialLock::try_take(const fs::path& installed) {
  // A zero limit still makes one attempt, because take tries the lock before it looks at the
  // clock; it then neither sleeps nor calls `waiting`.
  return take(installed, std::chrono::milliseconds(0));
}

std::optional<TrialLock> TrialLock::take(const fs::path& installed, std::chrono::milliseconds limit,
                                         const std::function<void()>& waiting) {
  // Often enough that a start follows the end of a trial at once, seldom
  // enough to cost nothing.
  constexpr std::chrono::milliseconds kRetry{100};
  fs::path folder = installed.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + limit;
  bool waited = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    auto now = std::chrono::steady_clock::now();
    if (errno != EWOULDBLOCK || now >= until) {
      ::close(fd);
      return std::nullopt;
    }
    if (!waited && waiting) waiting();
    waited = true;
    // The last sleep is cut to the time left: with a limit of 250 ms the attempts come at about 0,
    // 100, 200 and 250 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, until - now));
  }
  return TrialLock(fd);
}

bool TrialLock::covers(const fs::path& installed) const {
  struct stat held {}, folder {};
  fs::path parent = installed.parent_path();
  // Device and inode are compared, so different spellings of one folder match; stat follows links
  // as the open in take does.
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) {
    return false;
  }
  return held.st_dev == folder.st_dev && held.st_ino == folder.st_ino;
}

TrialLock& TrialLock::operator=(TrialLock&& other) noexcept {
  // Without this test, assigning a lock to itself would release it.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TrialLock::~TrialLock() { release(); }

void TrialLock::release() {
  // The field becomes -1 before the close, so a repeated release, or the destructor after one,
  // closes nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace updates
