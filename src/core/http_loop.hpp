#pragma once
// The thread that drives an HTTP client's transfers: one libcurl multi
// handle whose sockets are watched with epoll and whose timers set the wait,
// so any number of transfers that wait on the network cost memory, not
// threads. Part of core/http; nothing else uses it.
#include <curl/curl.h>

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
#include <vector>

namespace core::http {

class Loop;

// One transfer as the loop sees it. Every call below comes on the loop's
// thread, as do libcurl's callbacks of its handle.
class LoopTransfer {
 public:
  LoopTransfer();
  // Cleans up the handle when the transfer never reached the loop.
  virtual ~LoopTransfer();
  LoopTransfer(const LoopTransfer&) = delete;
  LoopTransfer& operator=(const LoopTransfer&) = delete;

  // The transfer left the loop (its handle is cleaned up by now), with
  // libcurl's result and its error text, or the loop's own reason.
  virtual void ended(CURLcode code, const std::string& error) = 0;
  // Polled about once a second while the transfer runs; true ends it with
  // the text "cancelled".
  virtual bool stopped() { return false; }
  // Called once libcurl has handed over what arrived in one go (after its
  // callbacks of one round), so a waiting receiver is woken once per round.
  virtual void settle() {}
  // The client goes away while the transfer runs (its handle is cleaned up
  // by now); by default it ends with "the HTTP client was shut down".
  virtual void shut_down() { ended(CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down"); }

  // Something arrived: the idle limit counts from now, and settle() comes
  // at the end of this round.
  void touch();
  // The connection is made (the request goes out now): from here on the
  // idle limit applies.
  void connected();
  // While paused by its receiver, a transfer is not idle.
  void set_paused(bool paused) { paused_ = paused; }

  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {0};
  // Ends the transfer when nothing arrives for this long once connected.
  std::optional<std::chrono::milliseconds> idle_limit;

 private:
  friend class Loop;
  Loop* loop_ = nullptr;
  bool touched_ = false;
  std::uint64_t id_ = 0;
  bool connected_ = false;
  bool paused_ = false;
  std::chrono::steady_clock::time_point last_activity_;
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // The loop's thread starts with its first transfer.
  static std::shared_ptr<Loop> create();
  ~Loop();

  // Hands `transfer` (its handle set up) to the loop; returns its id, or 0
  // when the loop's thread cannot run (the transfer is then left alone).
  std::uint64_t add(std::shared_ptr<LoopTransfer> transfer);
  // Ends a transfer that has not ended yet with `error`, from any thread.
  void end(std::uint64_t id, std::string error);
  // Lets a transfer paused by its receiver go on, from any thread.
  void resume(std::uint64_t id);
  // Ends every transfer (see LoopTransfer::shut_down) and the thread; waits
  // for that unless called on the loop's own thread.
  void stop();

 private:
  friend class LoopTransfer;
  Loop() = default;
  bool start_locked();
  void post(std::function<void()> command);
  void run();
  void action(curl_socket_t socket, int flags);
  void settle_touched();
  void read_done();
  void sweep(std::chrono::steady_clock::time_point now);
  void finish(std::uint64_t id, CURLcode code, const std::string& error);
  std::shared_ptr<LoopTransfer> remove(std::uint64_t id);
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* loop);

  // Set up by the first transfer, under m_; then used by the loop's thread only.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::map<std::uint64_t, std::shared_ptr<LoopTransfer>> running_;
  std::vector<LoopTransfer*> touched_;  // in running_; emptied before any transfer ends
  std::optional<std::chrono::steady_clock::time_point> timer_;
  std::chrono::steady_clock::time_point next_sweep_;

  std::mutex m_;
  std::condition_variable exited_cv_;
  std::vector<std::function<void()>> commands_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  std::thread::id thread_;
};

}  // namespace core::http
