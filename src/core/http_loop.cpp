/*
 * Runs libcurl's multi interface on one detached thread. Other threads reach it through commands
 * queued under `m_` and a write to an eventfd; run() wakes from epoll, reports socket events to
 * libcurl, runs the commands, fires the timer, collects finished transfers and sweeps for
 * cancelled or idle ones. libcurl in turn says through on_socket() and on_timer() what to wait for
 * next. A transfer leaves `running_` through remove(), which cleans up its handle before the
 * transfer hears of its end.
 */
#include "core/http_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "core/http.hpp"

namespace core::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSweepEvery{1000};

// Milliseconds from `now` until `when`, rounded up, never below 0.
int wait_ms(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  // Rounding down would wake the loop early and have it spin with waits of 0: 1.2 ms left becomes
  // 2, not 1. The cap below is harmless, as run() works out the wait anew after each wake-up.
  auto ms = std::chrono::ceil<milliseconds>(when - now).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

LoopTransfer::LoopTransfer() : last_activity_(Clock::now()) {}

LoopTransfer::~LoopTransfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
}

void LoopTransfer::touch() {
  last_activity_ = Clock::now();
  // `loop_` is null until the command of add() has run. `touched_` keeps a transfer from being
  // listed twice in one round, however many callbacks touch it.
  if (loop_ != nullptr && !touched_) {
    touched_ = true;
    loop_->touched_.push_back(this);
  }
}

void LoopTransfer::connected() {
  connected_ = true;
  touch();
}

std::shared_ptr<Loop> Loop::create() { return std::shared_ptr<Loop>(new Loop()); }

Loop::~Loop() = default;  // the thread cleans up what it used before it ends

bool Loop::start_locked() {
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Puts the fields back to their unset state, so that a later add() can try the whole start
  // again.
  auto undo = [this] {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (share_ != nullptr) curl_share_cleanup(share_);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    multi_ = nullptr;
    share_ = nullptr;
    epoll_ = wake_ = -1;
    return false;
  };
  if (multi_ == nullptr || share_ == nullptr || epoll_ < 0 || wake_ < 0) return undo();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return undo();

  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Connections and DNS answers are the multi handle's, shared by its
  // transfers; TLS sessions are kept in the share, so a new connection to a
  // host resumes its session. Only the loop's thread uses either.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  try {
    // The thread holds a reference to the loop, so the loop outlives its client until run()
    // returns. run() first takes `m_`, which add() still holds here, so it cannot get ahead of
    // `started_`.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (const std::system_error&) {
    return undo();
  } catch (const std::bad_alloc&) {
    return undo();
  }
  started_ = true;
  return true;
}

std::uint64_t Loop::add(std::shared_ptr<LoopTransfer> transfer) {
  std::lock_guard lock(m_);
  if (stopping_ || transfer->easy == nullptr) return 0;
  if (!started_ && !start_locked()) return 0;
  // Counting starts at 1, which leaves 0 free to mean failure.
  std::uint64_t id = ++next_id_;
  transfer->id_ = id;
  // The multi handle may not be used from two threads at once, so the transfer is added by a
  // command on the loop's thread.
  commands_.push_back([this, id, t = std::move(transfer)] {
    auto now = Clock::now();
    // With nothing running no sweep took place, so the old time may be long past. A shorter idle
    // limit brings the sweep forward: 300 ms makes it due in 300 ms instead of 1,000.
    if (running_.empty()) next_sweep_ = now + kSweepEvery;
    if (t->idle_limit && now + *t->idle_limit < next_sweep_) next_sweep_ = now + *t->idle_limit;
    t->last_activity_ = now;
    t->loop_ = this;
    curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    running_.emplace(id, t);
    CURLMcode added = curl_multi_add_handle(multi_, t->easy);
    if (added != CURLM_OK) {
      running_.erase(id);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      t->ended(CURLE_FAILED_INIT, curl_multi_strerror(added));
    }
  });
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return id;
}

void Loop::post(std::function<void()> command) {
  std::lock_guard lock(m_);
  if (!started_ || stopping_) return;
  commands_.push_back(std::move(command));
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Loop::end(std::uint64_t id, std::string error) {
  // The transfer may finish before this command runs; finish() then finds no such id and does
  // nothing.
  post([this, id, error = std::move(error)] { finish(id, CURLE_ABORTED_BY_CALLBACK, error); });
}

void Loop::resume(std::uint64_t id) {
  post([this, id] {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    LoopTransfer& t = *it->second;
    t.paused_ = false;
    t.touch();
    // May hand the held-back piece to the receiver at once, which may pause again.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    // curl_easy_pause() can call the write callback outside action(), so the receiver has to be
    // woken from here.
    settle_touched();
  });
}

void Loop::stop() {
  std::unique_lock lock(m_);
  if (!started_) return;
  if (!stopping_) {
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Waiting here would block the very thread that has to set `exited_`.
  if (std::this_thread::get_id() == thread_) return;  // the loop ends after this round
  exited_cv_.wait(lock, [this] { return exited_; });
}

void Loop::run() {
  {
    std::lock_guard lock(m_);
    thread_ = std::this_thread::get_id();
  }
  epoll_event events[64];
  std::vector<std::function<void()>> commands;
  for (;;) {
    auto now = Clock::now();
    // -1 waits without limit, which is right when there is neither a timer nor a running transfer;
    // a command still wakes the loop through `wake_`.
    int wait = -1;
    if (timer_) wait = wait_ms(now, *timer_);
    if (!running_.empty()) {
      int sweep = wait_ms(now, next_sweep_);
      wait = wait < 0 ? sweep : std::min(wait, sweep);
    }
    int n = ::epoll_wait(epoll_, events, 64, wait);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      std::uint32_t got = events[i].events;
      int flags = 0;
      // A hang-up counts as readable, so that libcurl reads and finds the end of the connection
      // itself.
      if (got & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (got & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (got & EPOLLERR) flags |= CURL_CSELECT_ERR;
      action(fd, flags);
    }
    bool stop = false;
    {
      std::lock_guard lock(m_);
      // The commands run after the lock is released, because one may end a transfer whose callback
      // calls add(), which takes `m_`. Reading `stopping_` under the same lock means that all
      // commands accepted before the stop are in this batch.
      commands.swap(commands_);
      stop = stopping_;
    }
    for (auto& command : commands) command();
    commands.clear();
    if (stop) break;
    // The commands took time and may have set a new timer through on_timer(), so the clock is read
    // again.
    now = Clock::now();
    if (timer_ && now >= *timer_) {
      timer_.reset();  // libcurl sets the next one from inside the call
      action(CURL_SOCKET_TIMEOUT, 0);
    }
    read_done();
    if (!running_.empty() && now >= next_sweep_) sweep(now);
  }

  while (!running_.empty()) remove(running_.begin()->first)->shut_down();
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  ::close(epoll_);
  std::lock_guard lock(m_);
  ::close(wake_);
  commands_.clear();
  exited_ = true;
  exited_cv_.notify_all();
}

void Loop::action(curl_socket_t socket, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, flags, &running);
  settle_touched();
}

void Loop::settle_touched() {
  for (LoopTransfer* t : touched_) {
    // The list holds plain pointers, so it has to be worked off before read_done() or sweep() can
    // release a transfer.
    t->touched_ = false;
    t->settle();
  }
  touched_.clear();
}

void Loop::read_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    void* data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    auto* t = static_cast<LoopTransfer*>(data);
    // The text is copied because finish() may destroy the transfer and its buffer with it. The
    // message is not touched after that call either, as removing the handle invalidates it.
    std::string error = t->error_text[0] != '\0' ? std::string(t->error_text) : curl_easy_strerror(code);
    finish(t->id_, code, error);
  }
}

void Loop::sweep(Clock::time_point now) {
  next_sweep_ = now + kSweepEvery;
  // Ending a transfer erases it from `running_`, which would break the loop over the map, so the
  // ids are gathered first.
  std::vector<std::pair<std::uint64_t, bool>> ending;  // (id, idle rather than cancelled)
  for (auto& [id, t] : running_) {
    if (t->stopped()) {
      ending.emplace_back(id, false);
      continue;
    }
    if (!t->idle_limit) continue;
    // Not connected yet or held back by its receiver: look again within the limit.
    auto deadline = t->connected_ && !t->paused_ ? t->last_activity_ + *t->idle_limit : now + *t->idle_limit;
    if (now >= deadline) {
      ending.emplace_back(id, true);
    } else if (deadline < next_sweep_) {
      // With a limit of 5 s and the last activity at 2 s, a sweep at 6.8 s sets the next one to 7
      // s instead of 7.8 s, and that one ends the transfer.
      next_sweep_ = deadline;
    }
  }
  for (auto [id, idle] : ending) {
    if (idle) {
      finish(id, CURLE_OPERATION_TIMEDOUT, std::string(kIdle));
    } else {
      finish(id, CURLE_ABORTED_BY_CALLBACK, std::string(kCancelled));
    }
  }
}

void Loop::finish(std::uint64_t id, CURLcode code, const std::string& error) {
  if (auto t = remove(id)) t->ended(code, error);
}

std::shared_ptr<LoopTransfer> Loop::remove(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end()) return nullptr;
  std::shared_ptr<LoopTransfer> t = std::move(it->second);
  running_.erase(it);
  // The handle must leave the multi handle before it is cleaned up. Clearing `easy` then keeps the
  // destructor from cleaning it up twice, and the returned pointer keeps the transfer alive for
  // its last call.
  curl_multi_remove_handle(multi_, t->easy);
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  return t;
}

int Loop::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* loop = static_cast<Loop*>(self);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = socket;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  // Changing the entry first and adding it on ENOENT serves new and known sockets alike, with no
  // list of watched sockets to keep.
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, socket, &ev);
  }
  return 0;
}

int Loop::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* loop = static_cast<Loop*>(self);
  if (timeout_ms < 0) {
    loop->timer_.reset();
  } else {
    // A timeout of 0 is due at once: the next epoll_wait() does not block and run() makes the
    // call. It is not made from here, since libcurl must not be re-entered from its own callback.
    loop->timer_ = Clock::now() + milliseconds(timeout_ms);
  }
  return 0;
}

}  // namespace core::http
