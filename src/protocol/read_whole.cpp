#include "protocol/read_whole.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace protocol {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // Read straight into the string while it has room, through the buffer
    // when the file grew past what its metadata said.
    if (bytes.capacity() > bytes.size()) {
      std::size_t old = bytes.size();
      std::size_t room = bytes.capacity() - old;
      bytes.resize(bytes.capacity());
      ssize_t n = ::read(fd, bytes.data() + old, room);
      if (n < 0) {
        bytes.resize(old);
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
      }
      bytes.resize(old + static_cast<std::size_t>(n));
      if (n == 0) break;
      continue;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> read_small(const std::filesystem::path& file, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the file's size tells a file that grew since (past
  // the limit, it is refused).
  std::string bytes(std::min(static_cast<std::size_t>(st.st_size), limit) + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have > static_cast<std::size_t>(st.st_size)) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

}  // namespace protocol
