#pragma once
// The pieces of the hand-written loopback sites in tests: a listening socket
// on 127.0.0.1, and the reading of a request's head.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {

// A socket listening on 127.0.0.1 at a port of the system's choice, set in
// `port`; throws when it cannot listen.
inline int listen_on_loopback(int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("the loopback site cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

// What arrives on `connection` up to the end of the request's head (or
// until nothing comes for 5 s, or the connection ends).
inline std::string read_request_head(int connection) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd in{connection, POLLIN, 0};
    if (::poll(&in, 1, 5000) <= 0) break;
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace test_support
