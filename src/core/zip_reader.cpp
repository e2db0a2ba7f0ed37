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

std::optional<std::uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  std::uint32_t mode = attributes >> 16;
  return mode != 0 ? std::optional(mode) : std::nullopt;
}

}  // namespace core::zip
