#include "support/test_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace test_support {

namespace {

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// cpp-httplib listens with a backlog of 5, so a burst of connections (a
// client that opens many at once) would overflow it and the kernel would
// drop their handshakes; and its workers close a connection whose request
// has not arrived within about 10 ms of the accept. The listening socket on
// `port` gets a large backlog and hands over connections only once their
// first bytes are there.
void tune_listener(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    int wait_seconds = 60;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_seconds, sizeof wait_seconds);
    ::listen(fd, SOMAXCONN);
  }
}

}  // namespace

std::optional<std::string> Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Recorded::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) out.push_back(v);
  }
  return out;
}

TestService::TestService(std::chrono::seconds request_wait, std::size_t threads)
    : server_(std::make_unique<httplib::Server>()) {
  if (threads > 0) server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    Answer a;
    {
      std::lock_guard lock(m_);
      requests_.push_back(rec);
      cv_.notify_all();
      auto it = answers_.find(req.path);
      if (it != answers_.end()) {
        a = it->second;
      } else if (fallback_) {
        auto fallback = fallback_;
        a = fallback(rec);
      } else {
        a.status = 404;
        a.body = "nothing scripted for " + req.path;
      }
    }
    for (auto waited = std::chrono::milliseconds(0); waited < a.delay && !stopping_;) {
      auto step = std::min(a.delay - waited, std::chrono::milliseconds(10));
      std::this_thread::sleep_for(step);
      waited += step;
    }
    if (a.as_written) const_cast<httplib::Request&>(req).ranges.clear();
    res.status = a.status;
    std::string type;
    for (const auto& [k, v] : a.headers) {
      if (same_name(k, "Content-Type")) type = v;
      res.headers.emplace(k, v);
    }
    if (a.stall_body) {
      res.set_content_provider(std::max<std::size_t>(a.body.size(), 1), type,
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return false;
                               });
    } else if (a.generated_length > 0 && a.chunked) {
      std::uint64_t length = a.generated_length;
      res.set_chunked_content_provider(type, [this, length](std::size_t offset, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'g');
        if (stopping_) return false;
        if (offset >= length) {
          sink.done();
          return true;
        }
        return sink.write(block.data(), std::min<std::uint64_t>(length - offset, block.size()));
      });
    } else if (a.generated_length > 0) {
      auto head = std::make_shared<std::string>(a.body);
      res.set_content_provider(a.generated_length, type,
                               [head](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, 'g');
                                 if (offset < head->size()) {
                                   return sink.write(head->data() + offset, std::min(length, head->size() - offset));
                                 }
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    } else if (a.declared_length) {
      auto body = std::make_shared<std::string>(a.body);
      res.set_content_provider(*a.declared_length, type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return true;
                                 }
                                 return false;  // closes the connection, the body cut short
                               });
    } else if (a.chunked) {
      auto body = std::make_shared<std::string>(a.body);
      res.set_chunked_content_provider(type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          sink.write(body->data() + offset, std::min<std::size_t>(body->size() - offset, 7));
        } else {
          sink.done();
        }
        return true;
      });
    } else if (!a.body.empty() || a.status >= 200) {
      res.body = a.body;
      if (!type.empty()) res.set_header("Content-Type", type);
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Idle kept-alive connections are closed at once: otherwise they would hold
  // up stop() for the server's keep-alive wait.
  server_->set_keep_alive_timeout(0);
  if (request_wait.count() > 0) {
    // One request per connection, waited for: a connection accepted late
    // in a crowd may not have its request yet.
    server_->set_keep_alive_max_count(1);
    server_->set_keep_alive_timeout(request_wait.count());
    // A client busy with thousands of others may leave a connection unread
    // for a while: a write waits as long as the request may.
    server_->set_write_timeout(request_wait.count(), 0);
  }
  // Answers go out at once, as a real server sends them (no waiting for the
  // client to acknowledge the head before the last piece of the body).
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  tune_listener(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestService::~TestService() { stop(); }

void TestService::stop() {
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestService::answer(const std::string& path, Answer a) {
  std::lock_guard lock(m_);
  answers_[path] = std::move(a);
}

void TestService::answer_all(std::function<Answer(const Recorded&)> fallback) {
  std::lock_guard lock(m_);
  fallback_ = std::move(fallback);
}

std::vector<Recorded> TestService::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

std::size_t TestService::count(const std::string& path) {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

bool TestService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string TestService::unreachable_base() {
  // Bind a port, then close it: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace test_support
