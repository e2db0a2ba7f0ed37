#pragma once
// The answer of a transfer handed over to a caller who takes it on a thread
// of its own: send() waits for it, fetch() relays it to tasks (see
// core/http_relay). The head, then the body through a bounded buffer. Part
// of core/http; nothing else uses it.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_transfer.hpp"

namespace core::http {

// The caller takes the body in pieces of about this size; while it is that
// far behind, the transfer waits for it.
inline constexpr std::size_t kHandoffLimit = 1 << 20;

// What arrives for the caller, under `m`.
struct HandedOver : Transfer {
  std::mutex m;
  bool head_ready = false;
  bool news = false;  // head, body or end arrived since the caller last looked
  Response head;
  std::string pending;  // body bytes the caller has not taken yet
  std::vector<std::size_t> ends;  // where each of libcurl's pieces in `pending` ends
  bool paused = false;  // the transfer waits until the caller takes `pending`
  bool refused = false;
  bool done = false;
  CURLcode code = CURLE_OK;
  std::string error;

  void head_complete() override;
  std::size_t body(std::string_view piece) override;

  // A caller still waiting when the client goes away (the application
  // ends) is left waiting: waking it would run its error paths while what
  // it uses is being taken down. Its thread ends with the process.
  void shut_down() override {}

  // Notes the end, under the lock.
  void note_end(CURLcode result, const std::string& text);
};

// A request of send(): the body goes to the waiting caller through a
// bounded buffer, so the caller's callbacks run on its own thread.
struct Handoff : HandedOver {
  std::condition_variable cv;

  void settle() override;
  void ended(CURLcode result, const std::string& text) override;
};

// Gives the caller of send() or fetch() the body's pieces as libcurl handed
// them over, one call each: to `on_body`, or collected into the answer in
// memory. Why the transfer must stop, or none.
std::optional<std::string> take_pieces(const Request& request, Response& answer, std::string_view pieces,
                                       const std::vector<std::size_t>& ends);

}  // namespace core::http
