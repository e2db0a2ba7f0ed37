#include "core/body_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "core/system_text.hpp"

namespace core {

namespace {


// An unnamed file in `folder`: O_TMPFILE where the file system has it,
// else a fresh name removed at once.
int unnamed_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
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

Result<std::shared_ptr<BodyFile>> BodyFile::create(const std::filesystem::path& folder) {
  if (auto made = create_dirs(folder); !made) return fail(made.error());
  int fd = unnamed_file(folder);
  if (fd < 0) return fail(system_text(errno));
  return std::shared_ptr<BodyFile>(new BodyFile(fd));
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status BodyFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    size_ += static_cast<std::uint64_t>(n);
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

}  // namespace core
