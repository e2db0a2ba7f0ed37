/*
 * Reads whole files, and replaces files so that the target name holds either the old content or
 * the complete new one. write_atomic hands its write loop to write_atomic_with, which fills a
 * temporary file, syncs it and then renames it over the target. A failed step before the rename
 * leaves the target as it was.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace core {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

fs::path temporary_name(const fs::path& dir) {
  static std::atomic<unsigned long long> counter{0};
  // The process id keeps processes apart, the atomic counter threads and repeated calls.
  return dir / ("." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part");
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic_with(target, [bytes](int fd) mutable -> Status {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      // write may take fewer bytes than asked; the rest goes round again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  });
}

Status write_atomic_with(const fs::path& target, const std::function<Status(int fd)>& write) {
  fs::path dir = target.parent_path();
  // A bare file name has no parent. The temporary file must sit in the target's folder, since
  // rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  fs::path tmp = temporary_name(dir);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  if (auto written = write(fd); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(err));
  }
  return {};
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace core
