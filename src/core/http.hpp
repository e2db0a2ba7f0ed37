#pragma once
// The HTTP client of the application, on libcurl with OpenSSL.
//
// One Client serves the whole application: its transfers run on one thread
// of its own (libcurl's multi interface, see core/http_loop), so requests
// that wait on the network cost memory, not threads; connections, DNS
// answers and TLS sessions are shared between them. Redirects are never
// followed (a 3xx reaches the caller with its Location), there are no
// time-outs unless the settings ask for limits, proxies come from the
// environment (http_proxy, https_proxy, no_proxy, ...), and a cookie store,
// when given, is asked for the Cookie header of every request and handed the
// Set-Cookie headers of every answer.
//
// send() waits for its answer: the request's callbacks run on the waiting
// thread, so a slow receiver (a download writing to disk) never holds up
// other transfers. fetch() is send() without the wait: the callbacks run as
// tasks once there is something for them. start() does not wait: the body is collected whole and
// the answer goes to a quick callback on the client's thread. What start()
// collects is held in memory up to kCollectedInMemory bytes and in an
// unnamed temporary file past that (in memory again when the budget's disk
// has no room for it), and never grows past the request's `body_limit` or
// its files' shared budget, whatever the server sends.
//
// A request's body is either collected whole into Response::body or handed
// to `on_body` piece by piece (downloads stream to disk). A transfer is
// cancelled by the caller's `stopped` check, which is polled at least once a
// second, also while connecting or waiting for the answer's head.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/body_file.hpp"
#include "core/result.hpp"

namespace core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The error text of a transfer stopped by its `stopped` check.
inline constexpr std::string_view kCancelled = "cancelled";

// A body collected by start() stays in memory up to this many bytes; a
// longer one is moved to a file (Response::body_file).
inline constexpr std::size_t kCollectedInMemory = 64 * 1024;
// The default `body_limit` of a request: 4 GiB.
inline constexpr std::uint64_t kMostCollected = std::uint64_t{4} << 30;
// send() holds the body it collects in memory: it never grows past this
// (nor past the request's `body_limit`).
inline constexpr std::uint64_t kMostHeldInMemory = 64 * 1024 * 1024;
// The error text of a body that went past its request's `body_limit` or
// found no room on the disk.
inline constexpr std::string_view kTooLarge = "the answer is larger than its limit";

struct Response {
  int status = 0;
  Headers headers;  // every header of the final answer, in order, repeats kept
  // The answer's Content-Length, when it declared one.
  std::optional<std::uint64_t> content_length;
  // The body, when it was collected (no `on_body`); empty when it is in
  // `body_file`.
  std::string body;
  // The body of start() when it went past kCollectedInMemory bytes.
  std::shared_ptr<BodyFile> body_file;
  // Set when the head arrived but the body broke off: the connection failed,
  // fewer bytes came than declared, `on_body` refused a piece ("stopped by
  // the receiver"), or the transfer was cancelled ("cancelled").
  std::optional<std::string> body_error;

  // The first value of a header, ignoring the name's case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  bool complete() const { return !body_error; }
  // The collected body's length, in memory or in its file.
  std::uint64_t body_size() const { return body_file ? body_file->size() : body.size(); }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent for every method when not empty; POST and PUT send it also empty.
  std::string body;
  // Called once the final answer's head is known, before any body bytes;
  // false stops the transfer (the body is then reported as not read).
  std::function<bool(const Response& head)> on_head;
  // Receives the body piece by piece instead of collecting it; false stops.
  std::function<bool(std::string_view piece)> on_body;
  // Polled during the transfer (at least once a second); true cancels it.
  std::function<bool()> stopped;
  // For start(): the folder of the file that holds a body past
  // kCollectedInMemory bytes (empty: the system's temporary folder), the
  // budget such files share (none: no budget), and the most bytes
  // collected. A body that the budget's disk has no room for (the budget
  // refuses, or the disk is full) goes on in memory, within the budget's
  // share of memory, unless `spill_to_memory` is false. Past that limit,
  // past the budget, or when the disk is full and the body may not or can't
  // go on in memory, the transfer ends (kTooLarge).
  std::filesystem::path spill_folder;
  std::shared_ptr<SpillBudget> spill_budget;
  bool spill_to_memory = true;
  std::uint64_t body_limit = kMostCollected;
  // This request's own limits and CA file, in place of the client's (see
  // Settings), and whether the client's cookie store takes part: false
  // sends no Cookie header and hands it no Set-Cookie of the answer.
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> idle_limit;
  std::string ca_file;
  bool with_cookies = true;

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
};

// The cookie-store hook of the client.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Every Set-Cookie value of one answer, in order, with the request's URL.
  virtual void set_cookies(const std::vector<std::string>& values, const std::string& url) = 0;
  // The Cookie header for a request to `url`, or none.
  virtual std::optional<std::string> cookies(const std::string& url) = 0;
};

struct Settings {
  std::string user_agent = "Zephrin-Desktop/0.4.0";
  std::shared_ptr<CookieStore> cookies;  // may be null
  // A file of CA certificates to trust instead of the system's; empty: the system's.
  std::string ca_file;
  // Limits, for clients that want them (the application's shared client
  // has none): the time to make a connection (TLS included), and how long a
  // connected transfer may receive nothing, also while it waits for the
  // answer's head. A transfer past its idle limit fails with kIdle.
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> idle_limit;
};

// The error text of a transfer that received nothing within its idle limit.
inline constexpr std::string_view kIdle = "the server stopped answering";

class Loop;

class Client {
 public:
  explicit Client(Settings settings = {});
  // Ends the client's thread. Requests of start() still under way are
  // answered "the HTTP client was shut down"; a send() still waiting is not
  // woken (destroy a client only when nothing waits on it, or at exit).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its answer. An error means no answer
  // arrived (no connection, name lookup, TLS, a URL that is not http(s)),
  // or the text "cancelled" when `stopped` ended it before the head came.
  // The request's callbacks run on the calling thread. Safe to call from
  // many threads at once. Without `on_body` the body is collected in memory
  // and ends (kTooLarge) past kMostHeldInMemory or the request's `body_limit`.
  Result<Response> send(const Request& request) const;

  // Sends one request without waiting. The body is collected whole, within
  // the request's `body_limit` (`on_head` and `on_body` are not used) and `done` gets what send()
  // would return, once: on the client's own thread, so it must be quick and
  // hand file work or waits to a task (an answer that sets cookies comes
  // from a task, after the cookie store had them), or at once on the
  // calling thread when the request cannot be sent at all. `stopped` is
  // polled on the client's own thread. A waiting request costs only its
  // memory.
  void start(Request request, std::function<void(Result<Response>)> done) const;

  // Sends one request without waiting, and gives what send() would return:
  // the request's `on_head` and `on_body` and then `done` run one after the
  // other, in order, as tasks of the blocking pool (they may write to disk;
  // none of them waits for long), never on the client's thread. A body
  // collected in memory has send()'s limits, and a receiver that falls
  // behind holds the transfer back, as with send(). `stopped` is polled on
  // the client's thread. A waiting request costs only its memory. `done` is
  // called once, at once on the calling thread when the request cannot be
  // sent at all; never when the client goes away first (at exit).
  void fetch(Request request, std::function<void(Result<Response>)> done) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace core::http
