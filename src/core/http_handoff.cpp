/*
 * Passes an answer from the loop's thread to its receiver through fields guarded by `m`. body()
 * fills `pending` and pauses libcurl once that is full; for send(), settle() turns the `news` flag
 * into one wake-up per round. take_pieces() then works on what the receiver has swapped out.
 */
#include "core/http_handoff.hpp"

#include <algorithm>

namespace core::http {

void HandedOver::head_complete() {
  std::lock_guard lock(m);
  head = std::move(response);
  head_ready = true;
  news = true;
}

std::size_t HandedOver::body(std::string_view piece) {
  std::lock_guard lock(m);
  if (refused) return CURL_WRITEFUNC_ERROR;
  // The test comes before the append, so the buffer can pass the limit by one piece. A paused
  // piece is not stored, since libcurl delivers it again.
  if (pending.size() >= kHandoffLimit) {
    paused = true;
    set_paused(true);
    return CURL_WRITEFUNC_PAUSE;
  }
  pending.append(piece);
  ends.push_back(pending.size());
  news = true;
  return piece.size();
}

void HandedOver::note_end(CURLcode result, const std::string& text) {
  done = true;
  code = result;
  error = text;
  news = true;
}

void Handoff::settle() {
  std::lock_guard lock(m);
  if (std::exchange(news, false)) cv.notify_all();
}

void Handoff::ended(CURLcode result, const std::string& text) {
  finish_head_at_end(result);
  std::lock_guard lock(m);
  note_end(result, text);
  cv.notify_all();
}

std::optional<std::string> take_pieces(const Request& request, Response& answer, std::string_view pieces,
                                       const std::vector<std::size_t>& ends) {
  std::size_t from = 0;
  // Ends of 3 and 8 give the ranges 0 to 3 and 3 to 8.
  for (std::size_t end : ends) {
    std::string_view one = pieces.substr(from, end - from);
    from = end;
    if (!request.on_body) {
      if (answer.body.size() + one.size() > std::min(request.body_limit, kMostHeldInMemory)) {
        return std::string(kTooLarge);
      }
      answer.body.append(one);
    } else if (!request.on_body(one)) {
      return std::string(kRefused);
    }
  }
  return std::nullopt;
}

}  // namespace core::http
