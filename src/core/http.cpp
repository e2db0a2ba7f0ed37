#include "core/http.hpp"

#include <sys/resource.h>

#include <mutex>

#include "core/http_collect.hpp"
#include "core/http_handoff.hpp"
#include "core/http_relay.hpp"

namespace core::http {

namespace {

// How often a waiting send() asks its `stopped` check.
constexpr std::chrono::milliseconds kStoppedPoll{250};

// Every waiting request holds a connection of its own, so the client may
// need many more open files than the usual soft limit of 1,024: take what
// the hard limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    raise_open_file_limit();
  });
}

}  // namespace

Client::Client(Settings settings) : settings_(std::move(settings)) {
  global_init();
  loop_ = Loop::create();
}

Client::~Client() { loop_->stop(); }

Result<Response> Client::send(const Request& request) const {
  auto t = std::make_shared<Handoff>();
  t->request = &request;
  if (auto ready = prepare(*t, settings_); !ready) return fail(ready.error());
  // The body's two buffers (the one being filled, the one being handed
  // over) are kept by the thread between its requests: fresh memory for
  // every request costs more than copying into it.
  thread_local std::string spare_pending, spare_piece;
  t->pending.swap(spare_pending);
  std::string piece;
  piece.swap(spare_piece);
  std::vector<std::size_t> piece_ends;
  struct GiveBack {
    std::string& buffer;
    std::string& spare;
    ~GiveBack() {
      buffer.clear();
      if (buffer.capacity() <= 2 * kHandoffLimit) buffer.swap(spare);
    }
  } give_back_piece{piece, spare_piece}, give_back_pending{t->pending, spare_pending};
  std::uint64_t id = loop_->add(t);
  if (id == 0) return fail(kNoTransfer);

  Response response;
  bool head_taken = false;
  bool cancelled = false;
  std::optional<std::string> stop_reason;
  // Ends the transfer from this side; called without the lock.
  auto stop = [&](std::string why) {
    stop_reason = why;
    {
      std::lock_guard lock(t->m);
      t->refused = true;
    }
    loop_->end(id, std::move(why));
  };
  std::unique_lock lock(t->m);
  auto news = [&] { return t->done || (!head_taken && t->head_ready) || (head_taken && !t->pending.empty()); };
  for (;;) {
    if (!head_taken && t->head_ready) {
      head_taken = true;
      response = std::move(t->head);
      lock.unlock();
      if (settings_.cookies && request.with_cookies) {
        std::vector<std::string> set = response.header_values("Set-Cookie");
        if (!set.empty()) settings_.cookies->set_cookies(set, request.url);
      }
      if (!stop_reason && request.on_head && !request.on_head(response)) stop(kRefused);
      lock.lock();
      continue;
    }
    if (head_taken && !t->pending.empty()) {
      piece.clear();
      piece.swap(t->pending);  // the emptied buffer goes back for the next pieces
      piece_ends.clear();
      piece_ends.swap(t->ends);
      bool resume = std::exchange(t->paused, false);
      lock.unlock();
      if (resume) loop_->resume(id);
      if (!stop_reason) {
        if (auto why = take_pieces(request, response, piece, piece_ends)) stop(std::move(*why));
      }
      lock.lock();
      continue;
    }
    if (t->done) break;
    if (!request.stopped || stop_reason) {
      t->cv.wait(lock, news);
      continue;
    }
    if (t->cv.wait_for(lock, kStoppedPoll, news)) continue;
    lock.unlock();
    if (request.stopped()) {
      cancelled = true;
      stop(std::string(kCancelled));
    }
    lock.lock();
  }
  CURLcode code = t->code;
  std::string error = t->error;
  lock.unlock();

  if (!head_taken) {
    if (cancelled) return fail(std::string(kCancelled));
    if (code == CURLE_OK) return fail("the answer had no head");
    return fail(error);
  }
  if (stop_reason) {
    response.body_error = *stop_reason;
  } else if (code != CURLE_OK) {
    response.body_error = error;
  }
  return response;
}

void Client::start(Request request, std::function<void(Result<Response>)> done) const {
  auto t = std::make_shared<Collect>();
  t->owned = std::move(request);
  t->request = &t->owned;
  if (t->owned.with_cookies) t->cookies = settings_.cookies;
  if (auto ready = prepare(*t, settings_); !ready) {
    done(fail(ready.error()));
    return;
  }
  t->done = std::move(done);
  if (loop_->add(t) == 0) {
    auto not_sent = std::move(t->done);
    not_sent(fail(kNoTransfer));
  }
}

void Client::fetch(Request request, std::function<void(Result<Response>)> done) const {
  auto t = std::make_shared<Relay>();
  t->owned = std::move(request);
  t->request = &t->owned;
  if (t->owned.with_cookies) t->cookies = settings_.cookies;
  t->loop = loop_;
  if (auto ready = prepare(*t, settings_); !ready) {
    done(fail(ready.error()));
    return;
  }
  t->then = std::move(done);
  std::unique_lock lock(t->m);  // what arrives waits until the id is known
  t->id = loop_->add(t);
  if (t->id != 0) return;
  lock.unlock();
  auto not_sent = std::move(t->then);
  not_sent(fail(kNoTransfer));
}

}  // namespace core::http
