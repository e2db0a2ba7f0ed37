#pragma once
// A loopback HTTP service for tests, standing in for the remote site: it
// answers each path as scripted (any status, headers, body, a delay before
// the answer, a body cut short, a body that never comes) and records every
// request it gets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  Answer() = default;
  Answer(int status, HeaderList headers = {}, std::string body = {})
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  int status = 200;
  HeaderList headers;  // Content-Type among them when wanted
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Declares this Content-Length but sends only `body`, then closes.
  std::optional<std::size_t> declared_length;
  // Sends the head, then no body until the service stops.
  bool stall_body = false;
  // Sends the body in chunks, with no declared length.
  bool chunked = false;
  // Sends status and body exactly as scripted, even to a request with a
  // Range header (otherwise the server cuts the body to the range itself).
  bool as_written = false;
  // When set, the body is this many bytes made as they are sent, so a huge
  // answer takes no memory in the service: `body` first (not with
  // `chunked`), then filler; with `chunked`, in chunks with no declared
  // length (and until the service stops, for a length that never ends).
  std::uint64_t generated_length = 0;
};

struct Recorded {
  std::string method;
  std::string target;  // the raw request target: path and query as sent
  std::string path;    // decoded path
  HeaderList headers;
  std::string body;
  // The first value of a header (any case), or none.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_values(const std::string& name) const;
};

class TestService {
 public:
  // Idle connections are closed at once, so a request must be there when
  // its connection is taken up; with `request_wait`, each connection serves
  // one request and may wait that long for it, and for the client to read
  // the answer (for crowds of thousands of connections, some of which are
  // taken up before their request arrives or read late). With `threads`,
  // that many requests are answered at once (else the server library's
  // default, about one per CPU).
  explicit TestService(std::chrono::seconds request_wait = std::chrono::seconds(0), std::size_t threads = 0);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // http://127.0.0.1:PORT (no trailing slash).
  std::string base() const;
  int port() const { return port_; }

  // Scripts the answer for a decoded path (the query is not part of it).
  void answer(const std::string& path, Answer a);
  // Answers every path that has no script of its own.
  void answer_all(std::function<Answer(const Recorded&)> fallback);

  std::vector<Recorded> requests();
  std::size_t count(const std::string& path);
  // Waits until `n` requests arrived (at most `limit`); true when they did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Stops listening: later requests find nothing at the port.
  void stop();

  // A loopback address where nothing listens.
  static std::string unreachable_base();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::function<Answer(const Recorded&)> fallback_;
  std::vector<Recorded> requests_;
  std::atomic<bool> stopping_{false};
};

}  // namespace test_support
