#pragma once
// A file descriptor that is closed when its owner goes out of scope.
#include <unistd.h>

namespace core {

struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace core
