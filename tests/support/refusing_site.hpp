#pragma once
// A loopback site that answers its one request with the head of an answer
// larger than a client takes (6,000,000,000 bytes declared), sends a first
// piece of the body when told, and then watches, for up to 3 s, whether the
// client closes the connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback_socket.hpp"

namespace test_support {

class RefusingSite {
 public:
  RefusingSite() {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingSite() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool asked() const { return asked_; }
  void go() { go_ = true; }
  // Set once the first piece went out: whether the client closed within
  // the watch, and after how long.
  bool watched() const { return watched_; }
  bool closed() const { return closed_; }
  std::chrono::milliseconds closed_after() const { return closed_after_; }

 private:
  template <class Check>
  bool wait_until(Check check, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!check() && !stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
  }

  void serve() {
    int connection = -1;
    while (connection < 0 && !stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) > 0) connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (connection < 0) return;
    read_request_head(connection);
    char buffer[4096];
    // More than the 4 GiB the application takes from the site.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 6000000000\r\n\r\n";
    (void)!::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    asked_ = true;
    if (wait_until([this] { return go_.load(); }, std::chrono::seconds(40))) {
      std::string piece(64 * 1024, 'x');
      (void)!::send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
      auto sent = std::chrono::steady_clock::now();
      // A close shows as the end of the stream (or a reset); nothing else comes.
      auto until = sent + std::chrono::seconds(3);
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd in{connection, POLLIN | POLLRDHUP, 0};
        if (::poll(&in, 1, 20) <= 0) continue;
        if (::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
        closed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        closed_ = true;
        break;
      }
      watched_ = true;
    }
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> asked_{false};
  std::atomic<bool> go_{false};
  std::atomic<bool> watched_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::milliseconds> closed_after_{};
};

}  // namespace test_support
