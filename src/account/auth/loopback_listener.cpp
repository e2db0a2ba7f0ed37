/*
 * Listens on the IPv4 loopback address and exchanges bytes with whoever connects. A listener is
 * opened first, accept then yields a Connection or nothing within the given wait, and that
 * connection is read and answered. Both types close their descriptor when destroyed, and both
 * waits go through the same poll helper.
 */
#include "account/auth/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace auth {

namespace {

// Waits until `fd` is readable; false on a time-out or an error.
bool wait_readable(int fd, std::chrono::milliseconds wait) {
  // A fixed deadline keeps signals from stretching the wait, since each retry after EINTR polls
  // only for the time left.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string system_error(int code) { return std::strerror(code); }

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Connection::read_once(std::size_t limit, std::chrono::milliseconds wait) {
  if (!wait_readable(fd_, wait)) return {};
  std::string bytes(limit, '\0');
  ssize_t n;
  do {
    // Accepted sockets are blocking, so MSG_DONTWAIT keeps this from hanging if the data is gone
    // after poll reported it.
    n = ::recv(fd_, bytes.data(), limit, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A time-out, an error and a closed peer all come back as an empty string.
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

void Connection::write_all_and_shutdown(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd_, SHUT_WR);
}

core::Result<LoopbackListener> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(system_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    // Saved first because close may overwrite errno.
    int code = errno;
    ::close(fd);
    return core::fail(system_error(code));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int code = errno;
    ::close(fd);
    return core::fail(system_error(code));
  }
  return LoopbackListener(fd, ntohs(address.sin_port));
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Connection> LoopbackListener::accept(std::chrono::milliseconds wait) {
  if (!wait_readable(fd_, wait)) return std::nullopt;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Connection(fd);
}

}  // namespace auth
