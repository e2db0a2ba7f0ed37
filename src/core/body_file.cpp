#include "core/body_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/system_text.hpp"

namespace core {

namespace {

// The permission bits a file created with 0666 gets (the process's mask
// taken away), read without changing the mask.
mode_t created_file_mode() {
  mode_t mask = 022;
  if (auto status = read_file("/proc/self/status")) {
    std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos) mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }
  return 0666 & ~mask;
}

bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// An unnamed file in `folder`: O_TMPFILE where the file system has it (such
// a file can be given a name later: `linkable`), else a fresh name removed
// at once.
int unnamed_file(const std::filesystem::path& folder, bool& linkable) {
  int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  linkable = fd >= 0;
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = temporary_name(folder);
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

Result<std::shared_ptr<BodyFile>> BodyFile::create(const std::filesystem::path& folder,
                                                   std::shared_ptr<SpillBudget> budget, bool to_memory) {
  if (auto made = create_dirs(folder); !made) return fail(made.error());
  bool linkable = false;
  int fd = unnamed_file(folder, linkable);
  bool in_memory = false;
  if (fd < 0 && out_of_room(errno) && budget && to_memory) {
    // No room on the disk even for an empty file: the body starts in memory.
    fd = ::memfd_create("answer body", MFD_CLOEXEC);
    if (fd < 0) return fail(std::string(kNoRoom));
    in_memory = true;
  }
  if (fd < 0) return fail(out_of_room(errno) ? std::string(kNoRoom) : system_text(errno));
  return std::shared_ptr<BodyFile>(new BodyFile(fd, linkable, in_memory, std::move(budget), to_memory));
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!budget_) return;
  if (in_memory_) {
    budget_->give_back_memory(granted_);
  } else {
    budget_->give_back(granted_, size_);
  }
}

bool BodyFile::make_room(std::uint64_t end) {
  if (in_memory_) {
    // Memory is granted as it is used: no disk to measure.
    if (!budget_->take_memory(end - granted_)) return false;
    granted_ = end;
    return true;
  }
  // Whole steps, so that the disk is measured once a step, not once a piece.
  std::uint64_t step = (end - granted_ + kSpillStep - 1) / kSpillStep * kSpillStep;
  if (budget_->take(step)) {
    granted_ += step;
    return true;
  }
  return move_to_memory(end);
}

bool BodyFile::move_to_memory(std::uint64_t end) {
  if (!to_memory_ || !budget_->take_memory(end)) return false;
  int memory = ::memfd_create("answer body", MFD_CLOEXEC);
  if (memory < 0 || !copy_to(memory)) {
    if (memory >= 0) ::close(memory);
    budget_->give_back_memory(end);
    return false;
  }
  ::close(fd_);
  budget_->give_back(granted_, size_);
  fd_ = memory;
  granted_ = end;
  in_memory_ = true;
  linkable_ = false;
  return true;
}

Status BodyFile::append(std::string_view bytes) {
  const std::uint64_t end = size_ + bytes.size();
  if (budget_ && end > granted_ && !make_room(end)) return fail(std::string(kNoRoom));
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // The disk filled before the budget saw it: on in memory.
      if (out_of_room(error) && budget_ && !in_memory_ && move_to_memory(end)) continue;
      return fail(out_of_room(error) ? std::string(kNoRoom) : system_text(error));
    }
    size_ += static_cast<std::uint64_t>(n);
    if (budget_ && !in_memory_) budget_->wrote(static_cast<std::uint64_t>(n));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> BodyFile::read(std::uint64_t offset, std::size_t count) const {
  std::string out;
  if (offset >= size_) return out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset)));
  auto have = read_into(offset, out);
  if (!have) return fail(have.error());
  out.resize(*have);
  return out;
}

Result<std::size_t> BodyFile::read_into(std::uint64_t offset, std::span<char> into) const {
  std::size_t have = 0;
  while (have < into.size()) {
    ssize_t n = ::pread(fd_, into.data() + have, into.size() - have, static_cast<off_t>(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

int BodyFile::open_for_reading() const {
  // Opening the descriptor's entry gives a file position of its own, so
  // every reader starts at the first byte.
  std::string entry = "/proc/self/fd/" + std::to_string(fd_);
  return ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
}

Status BodyFile::copy_to(int out) const {
  off_t from = 0;
  while (static_cast<std::uint64_t>(from) < size_) {
    ssize_t n = ::copy_file_range(fd_, &from, out, nullptr, size_ - static_cast<std::uint64_t>(from), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail("the file ended early");
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(system_text(errno));
    // No copy in the kernel between these two: through a buffer.
    char buffer[65536];
    while (static_cast<std::uint64_t>(from) < size_) {
      ssize_t got = ::pread(fd_, buffer, sizeof buffer, from);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(got < 0 ? system_text(errno) : std::string("the file ended early"));
      for (ssize_t put = 0; put < got;) {
        ssize_t w = ::write(out, buffer + put, static_cast<std::size_t>(got - put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(system_text(errno));
        put += w;
      }
      from += got;
    }
  }
  return {};
}

Status BodyFile::link_to(const std::filesystem::path& target) const {
  if (!linkable_) return fail(system_text(EXDEV));
  // Made private, as an unnamed file; named, it is like any file written.
  if (::fchmod(fd_, created_file_mode()) != 0) return fail(system_text(errno));
  // A file made without a name is named through its descriptor's entry.
  std::string entry = "/proc/self/fd/" + std::to_string(fd_);
  std::filesystem::path parent = target.parent_path();
  std::filesystem::path named = temporary_name(parent.empty() ? "." : parent);
  if (::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return fail(system_text(errno));
  }
  if (::fsync(fd_) != 0 || ::rename(named.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(named.c_str());
    return fail(system_text(error));
  }
  return {};
}

}  // namespace core
