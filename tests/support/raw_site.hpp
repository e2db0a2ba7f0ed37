#pragma once
// A loopback site that answers every connection with bytes written as they
// are, then ends the connection with a close or a reset: for answers that
// no well-behaved server library sends (cut short, reset mid-body).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_socket.hpp"

namespace test_support {

class RawSite {
 public:
  enum class End { Close, Reset };

  RawSite() {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawSite() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  RawSite(const RawSite&) = delete;
  RawSite& operator=(const RawSite&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What every later connection gets, after its request's head arrived.
  void answer(std::string bytes, End end) {
    std::lock_guard lock(m_);
    bytes_ = std::move(bytes);
    end_ = end;
  }
  // What a request for `path` (its target without the query) gets instead.
  void answer(const std::string& path, std::string bytes, End end) {
    std::lock_guard lock(m_);
    paths_[path] = {std::move(bytes), end};
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request = read_request_head(connection);
      // "GET /path?query HTTP/1.1"
      std::size_t from = request.find(' ') + 1, to = request.find_first_of(" ?", from);
      std::string path = from == 0 || to == std::string::npos ? std::string() : request.substr(from, to - from);
      std::string bytes;
      End end;
      {
        std::lock_guard lock(m_);
        auto scripted = paths_.find(path);
        bytes = scripted == paths_.end() ? bytes_ : scripted->second.first;
        end = scripted == paths_.end() ? end_ : scripted->second.second;
      }
      for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (end == End::Reset) {
        // The client reads what was sent first (a reset can drop what it
        // has not read yet); then a zero linger time makes the close a reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        linger abort{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::string bytes_;
  End end_ = End::Close;
  std::map<std::string, std::pair<std::string, End>> paths_;
};

}  // namespace test_support
