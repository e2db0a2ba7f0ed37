#include "account/updates/installation.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "account/updates/trial.hpp"
#include "core/files.hpp"
#include "core/system_text.hpp"

namespace updates {

namespace {

// Two replacements at once would swap each other's folders.
std::mutex replacing;

// The trial lock of the replacement whose new version runs, kept until this
// process ends or hands it to the guard. Guarded by `replacing`.
TrialLock kept_lock;

bool is_regular_file(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every link in `folder` must lead to something inside it, whichever links
// and ".." the way passes through; the kernel resolves each one confined
// to the folder.
core::Status check_links(const fs::path& folder) {
  int root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return core::fail(core::system_text(errno));
  core::Status result;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::string name = it->path().lexically_relative(folder).string();
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      continue;
    }
    int code = errno;
    if (code == ENOSYS) {
      result = core::fail("the update bundle holds links, which this system can't check");
    } else if (code == EXDEV) {
      result = core::fail("the update bundle's link " + name + " points outside it");
    } else {
      result = core::fail("the update bundle's link " + name + " leads nowhere: " + core::system_text(code));
    }
    break;
  }
  ::close(root);
  if (result && ec) return core::fail(ec.message());
  return result;
}

// Swaps two folders in one step where the file system can; else moves `b`
// aside, `a` to `b` and the one aside to `a`, undoing the steps made when
// one fails.
core::Status exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return core::fail(core::system_text(errno));
  // An empty folder of our own that `b` then replaces.
  std::string aside = a.string() + "-aside-XXXXXX";
  if (::mkdtemp(aside.data()) == nullptr) return core::fail(core::system_text(errno));
  if (::rename(b.c_str(), aside.c_str()) != 0) {
    int code = errno;
    ::rmdir(aside.c_str());
    return core::fail(core::system_text(code));
  }
  if (::rename(a.c_str(), b.c_str()) != 0) {
    int code = errno;
    (void)::rename(aside.c_str(), b.c_str());
    return core::fail(core::system_text(code));
  }
  if (::rename(aside.c_str(), a.c_str()) != 0) {
    int code = errno;
    (void)::rename(b.c_str(), a.c_str());
    (void)::rename(aside.c_str(), b.c_str());
    return core::fail(core::system_text(code));
  }
  return {};
}

}  // namespace

core::Result<fs::path> installation_folder(const fs::path& program) {
  if (program.empty()) return core::fail("the program's own path is unknown");
  fs::path folder = program.parent_path();
  struct stat st {};
  if (is_regular_file(folder / kInstallationMarker, st)) return folder;
  return core::fail(folder.string() + " is not a folder of Zephrin's own (it holds no " + kInstallationMarker + ")");
}

core::Status check_installation(const fs::path& folder, const std::string& program_name) {
  struct stat st {};
  if (::lstat((folder / program_name).c_str(), &st) != 0) return core::fail("the update bundle has no " + program_name);
  if (!S_ISREG(st.st_mode)) return core::fail("the update bundle's " + program_name + " is not a file");
  // The unpacked files are this process's own, so the owner's bit is the one.
  if ((st.st_mode & S_IXUSR) == 0) return core::fail("the update bundle's " + program_name + " is not executable");
  if (!is_regular_file(folder / kInstallationMarker, st)) {
    return core::fail(std::string("the update bundle has no ") + kInstallationMarker);
  }
  return check_links(folder);
}

core::Status replace_installation(const fs::path& installed, const std::string& program_name,
                                  const std::function<core::Status(const fs::path& fresh)>& fill,
                                  const std::function<core::Status(const fs::path& previous)>& start) {
  std::lock_guard lock(replacing);
  // The lock that an earlier replacement of this process kept is no obstacle
  // to this process.
  std::optional<TrialLock> trial;
  if (kept_lock.covers(installed)) {
    trial = std::move(kept_lock);
  } else {
    trial = TrialLock::try_take(installed);
  }
  if (!trial) return core::fail("another update of this installation is still being finished");
  // A folder of our own beside the installation, on the same file system.
  std::string name = (installed.parent_path() / (trial_folder_prefix(installed) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return core::fail(core::system_text(errno));
  fs::path fresh = name;

  // Recorded before anything else happens to it, so that whatever ends this
  // process, the next start knows which folder is which.
  auto inode = folder_inode(fresh);
  core::Status ready = inode ? save_trial_record(installed, {fresh.filename().string(), *inode, false})
                             : core::fail(core::system_text(errno));
  if (!ready) {
    core::remove_quietly(fresh);
    return core::fail("the update can't be recorded: " + ready.error());
  }

  ready = fill(fresh);
  if (ready) ready = check_installation(fresh, program_name);
  if (ready) {
    struct stat before {};
    if (::stat(installed.c_str(), &before) == 0) ::chmod(fresh.c_str(), before.st_mode & 07777);
    ready = exchange_paths(fresh, installed);
  }
  if (!ready) {
    core::remove_quietly(fresh);
    remove_trial_record(installed);
    return ready;
  }

  // From here on `fresh` holds the previous installation.
  core::Status started = start(fresh);
  if (!started) {
    // The new version stays installed when the previous one can't go back;
    // its record then keeps any start from trying it again.
    auto undone = undo_update(installed, fresh, program_name);
    if (!undone.put_back) return core::fail(started.error() + "; " + undone.put_back.error());
    return started;
  }
  kept_lock = std::move(*trial);
  return {};
}

int kept_trial_lock() {
  std::lock_guard lock(replacing);
  return kept_lock.fd();
}

core::Status check_kept_installation(const fs::path& previous, const std::string& program_name) {
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0) {
    int code = errno;
    if (code == ENOENT) return core::fail(previous.string() + " is gone");
    return core::fail(previous.string() + ": " + core::system_text(code));
  }
  if (!S_ISDIR(st.st_mode)) return core::fail(previous.string() + " is not a folder");
  if (!is_regular_file(previous / kInstallationMarker, st)) {
    return core::fail(previous.string() + " holds no " + kInstallationMarker);
  }
  if (!is_regular_file(previous / program_name, st)) return core::fail(previous.string() + " holds no " + program_name);
  return {};
}

core::Status put_back(const fs::path& installed, const fs::path& previous, const std::string& program_name) {
  if (auto whole = check_kept_installation(previous, program_name); !whole) return whole;
  if (auto back = exchange_paths(previous, installed); !back) return back;
  core::remove_quietly(previous);
  return {};
}

Undone undo_update(const fs::path& installed, const fs::path& previous, const std::string& program_name) {
  auto back = put_back(installed, previous, program_name);
  if (back) {
    remove_trial_record(installed);
    return {};
  }
  std::string why = "the previous version couldn't be put back (" + back.error() + ")";
  if (folder_inode(previous)) why += " and is kept in " + previous.string();
  Undone undone{core::fail(why), true};
  // A record that can't be read, or none, sends no start back to the trial.
  auto record = load_trial_record(installed);
  if (!record || !*record || (*record)->abandoned) return undone;
  (*record)->abandoned = true;
  if (save_trial_record(installed, **record)) return undone;
  remove_trial_record(installed);
  struct stat st {};
  undone.settled = ::lstat(trial_record_path(installed).c_str(), &st) != 0 && errno == ENOENT;
  return undone;
}

}  // namespace updates
