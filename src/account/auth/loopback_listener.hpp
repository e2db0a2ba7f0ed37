#pragma once
// A TCP listener on 127.0.0.1 for the browser's return: waits for one
// connection at a time with a limit, reads one request piece, answers, closes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace auth {

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One read of at most `limit` bytes, waiting at most `wait`; nothing on a
  // time-out, a closed connection or an error.
  std::string read_once(std::size_t limit, std::chrono::milliseconds wait);
  // Writes all of `bytes` (errors ignored), then shuts the sending side down.
  void write_all_and_shutdown(std::string_view bytes);

 private:
  int fd_;
};

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 on a port the system picks; the error is the system's text.
  static core::Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // The next connection, waiting at most `wait`; none on a time-out or an error.
  std::optional<Connection> accept(std::chrono::milliseconds wait);

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

}  // namespace auth
