#include "core/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::zip {

Result<Archive> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  int error = 0;
  Archive archive(zip_fdopen(fd, ZIP_RDONLY, &error));
  if (!archive) ::close(fd);  // zip_fdopen keeps the descriptor only on success
  return archive;
}

}  // namespace core::zip
