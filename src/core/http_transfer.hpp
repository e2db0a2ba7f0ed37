#pragma once
// One request of the HTTP client on its way: its libcurl handle, set up from
// the request and the client's settings, and the answer's head read as it
// arrives. What becomes of the body is up to the kind of transfer (see
// core/http_handoff, core/http_relay, core/http_collect). Part of
// core/http; nothing else uses it.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/http_loop.hpp"

namespace core::http {

// The error text of a request that no transfer could be made for.
inline constexpr const char* kNoTransfer = "the HTTP client could not start a transfer";
// The error text of a body that `on_head` or `on_body` refused.
inline constexpr const char* kRefused = "stopped by the receiver";

// libcurl's callbacks come on the loop's thread: they parse the head as it
// arrives and hand the body to the subclass.
struct Transfer : LoopTransfer {
  const Request* request = nullptr;
  curl_slist* header_list = nullptr;
  Response response;  // the head as it arrives
  bool head_done = false;

  ~Transfer() override;

  // The final answer's head is complete in `response`.
  virtual void head_complete() = 0;
  // A piece of the body: returns its size when taken, CURL_WRITEFUNC_PAUSE
  // to have it again later, or CURL_WRITEFUNC_ERROR to stop.
  virtual std::size_t body(std::string_view piece) = 0;

  // A status line starts a new answer (interim 1xx answers come first).
  void header_line(std::string_view line);
  void finish_head();
  // An answer without a body (204, 304, HEAD) may end with no write.
  void finish_head_at_end(CURLcode code);

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);
};

// Sets up the handle of `t` for its request. The cookie store is asked on
// the calling thread.
Status prepare(Transfer& t, const Settings& settings);

}  // namespace core::http
