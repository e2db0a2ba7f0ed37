#pragma once
// A loopback site that takes every connection and answers only some: a
// request for a path under one of the stalled prefixes, and a TLS handshake,
// is held open and never answered; any other request gets its scripted
// bytes (404 when none) and the connection ends. One thread serves any number of held connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class StallingSite {
 public:
  // Holds requests for paths that begin with any of `stalled`; an empty
  // prefix holds everything.
  explicit StallingSite(std::vector<std::string> stalled) : stalled_(std::move(stalled)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the stalling site cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingSite() {
    stopping_ = true;
    thread_.join();
    for (const auto& c : connections_) ::close(c.fd);
    ::close(listener_);
  }
  StallingSite(const StallingSite&) = delete;
  StallingSite& operator=(const StallingSite&) = delete;

  int port() const { return port_; }
  std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // The whole answer (status line, headers, body) to a request for `path`.
  void answer(const std::string& path, std::string bytes) {
    std::lock_guard lock(m_);
    answers_[path] = std::move(bytes);
  }
  // Connections held unanswered now.
  std::size_t held() const { return held_; }

 private:
  struct Connection {
    int fd;
    std::string head;
    bool held = false;
  };

  void serve() {
    std::vector<pollfd> ready;
    while (!stopping_) {
      ready.assign(1, pollfd{listener_, POLLIN, 0});
      for (const auto& c : connections_) ready.push_back(pollfd{c.fd, static_cast<short>(c.held ? 0 : POLLIN), 0});
      if (::poll(ready.data(), ready.size(), 50) <= 0) continue;
      for (std::size_t i = 1; i < ready.size(); ++i) {
        if (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(connections_[i - 1]);
      }
      std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
      if (ready[0].revents & POLLIN) {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          connections_.push_back({fd});
        }
      }
      std::size_t held = 0;
      for (const auto& c : connections_) held += c.held;
      held_ = held;
    }
  }

  void read_from(Connection& c) {
    char buffer[4096];
    ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.head.append(buffer, static_cast<std::size_t>(n));
    if (c.head[0] == '\x16') {
      c.held = true;  // a TLS handshake, which never gets its answer
      return;
    }
    if (c.head.find("\r\n\r\n") == std::string::npos) return;
    std::size_t from = c.head.find(' ') + 1, to = c.head.find_first_of(" ?", from);
    std::string path = to == std::string::npos ? std::string() : c.head.substr(from, to - from);
    for (const auto& prefix : stalled_) {
      if (path.compare(0, prefix.size(), prefix) == 0) {
        c.held = true;
        return;
      }
    }
    std::string bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard lock(m_);
      if (auto it = answers_.find(path); it != answers_.end()) bytes = it->second;
    }
    ::fcntl(c.fd, F_SETFL, 0);  // the answer is small: written whole, then the connection ends
    (void)!::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(c.fd);
    c.fd = -1;
  }

  const std::vector<std::string> stalled_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> held_{0};
  std::mutex m_;
  std::map<std::string, std::string> answers_;
  std::vector<Connection> connections_;  // the serving thread's own
};

}  // namespace test_support
