/*
 * Passes an arriving answer to the request's callbacks, with one relay() at a time. News starts a
 * run unless one is active; the run takes the head, then body pieces, then the end, moving each
 * out under the lock and calling back without it.
 */
#include "core/http_relay.hpp"

#include <utility>

#include "core/runtime.hpp"

namespace core::http {

void Relay::ended(CURLcode result, const std::string& text) {
  finish_head_at_end(result);
  {
    std::lock_guard lock(m);
    note_end(result, text);
  }
  relay_news();
}

void Relay::relay_news() {
  {
    std::lock_guard lock(m);
    if (!std::exchange(news, false) || relaying) return;
    relaying = true;
  }
  auto self = shared_from_this();
  // If no task starts, the calling thread relays: `relaying` is already set, so later news would
  // start nothing.
  if (!core::spawn_blocking([self] { self->relay(); })) relay();
}

void Relay::stop(std::string why) {
  stop_reason = why;
  std::uint64_t to_end = 0;
  {
    std::lock_guard lock(m);
    refused = true;
    to_end = id;
  }
  loop->end(to_end, std::move(why));
}

void Relay::relay() {
  std::unique_lock lock(m);
  for (;;) {
    if (!head_taken && head_ready) {
      head_taken = true;
      answer = std::move(head);
      lock.unlock();
      if (cookies) {
        std::vector<std::string> set = answer.header_values("Set-Cookie");
        if (!set.empty()) cookies->set_cookies(set, owned.url);
      }
      if (!stop_reason && owned.on_head && !owned.on_head(answer)) stop(kRefused);
      lock.lock();
      continue;
    }
    if (head_taken && !pending.empty()) {
      std::string piece;
      piece.swap(pending);
      std::vector<std::size_t> piece_ends;
      piece_ends.swap(ends);
      bool resume = std::exchange(paused, false);
      std::uint64_t to_resume = id;
      lock.unlock();
      // Resumed before the callbacks run, so more can arrive meanwhile.
      if (resume) loop->resume(to_resume);
      take(piece, piece_ends);
      lock.lock();
      continue;
    }
    if (done) break;
    // Cleared under the lock that found nothing waiting, so later news starts a new run. After
    // `done` it stays set, and finish() runs once.
    relaying = false;
    return;
  }
  CURLcode result = code;
  std::string text = error;
  lock.unlock();
  finish(result, text);
}

void Relay::take(const std::string& piece, const std::vector<std::size_t>& piece_ends) {
  if (stop_reason) return;
  if (auto why = take_pieces(owned, answer, piece, piece_ends)) stop(std::move(*why));
}

void Relay::finish(CURLcode result, const std::string& text) {
  auto answered = std::move(then);
  if (!head_taken) {
    if (result == CURLE_OK) return answered(fail("the answer had no head"));
    return answered(fail(text));
  }
  // The stop reason wins over the transfer's own result.
  if (stop_reason) {
    answer.body_error = *stop_reason;
  } else if (result != CURLE_OK) {
    answer.body_error = text;
  }
  answered(std::move(answer));
}

}  // namespace core::http
