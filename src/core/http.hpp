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
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_message.hpp"
#include "core/result.hpp"

namespace core::http {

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
