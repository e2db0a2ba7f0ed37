#pragma once
// The transfer of Client::fetch(): what arrives is relayed to tasks of the
// blocking pool. Part of core/http; nothing else uses it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_handoff.hpp"

namespace core::http {

// What arrives is handed to tasks of the blocking pool, one at a time, which
// run the caller's callbacks as send() runs them on the waiting thread, and
// at the end the caller's `done`. Between pieces no thread waits for the
// transfer.
struct Relay : HandedOver, std::enable_shared_from_this<Relay> {
  Request owned;
  std::shared_ptr<CookieStore> cookies;
  std::shared_ptr<Loop> loop;
  std::function<void(Result<Response>)> then;  // the caller's `done`

  // Under `m`, with what HandedOver keeps.
  std::uint64_t id = 0;
  bool relaying = false;  // a task runs the callbacks, or is on its way

  // The callbacks' side: only the relaying task uses these.
  Response answer;
  bool head_taken = false;
  std::optional<std::string> stop_reason;

  bool stopped() override { return owned.stopped && owned.stopped(); }
  void settle() override { relay_news(); }
  void ended(CURLcode result, const std::string& text) override;

  // Starts a task for what arrived, unless one runs already.
  void relay_news();
  // Ends the transfer from the callbacks' side; called without the lock.
  void stop(std::string why);
  void relay();
  void take(const std::string& piece, const std::vector<std::size_t>& piece_ends);
  void finish(CURLcode result, const std::string& text);
};

}  // namespace core::http
