#include "core/http.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "core/http_loop.hpp"
#include "core/runtime.hpp"

namespace core::http {

namespace {

constexpr const char* kNoTransfer = "the HTTP client could not start a transfer";
constexpr const char* kRefused = "stopped by the receiver";
// A waiting send() takes the body in pieces of about this size; while the
// receiver is that far behind, the transfer waits for it.
constexpr std::size_t kHandoffLimit = 1 << 20;
// How often a waiting send() asks its `stopped` check.
constexpr std::chrono::milliseconds kStoppedPoll{250};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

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

// libcurl opens its connections without close-on-exec, so a process started
// while one is open (the web process of a new window, a game) would keep a
// copy of it: the connection of a refused or cancelled answer would then
// stay open, unread, in that process after the client closed it. Every
// connection is opened close-on-exec instead.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    raise_open_file_limit();
  });
}

// One request on its way. libcurl's callbacks come on the loop's thread:
// they parse the head as it arrives and hand the body to the subclass.
struct Transfer : LoopTransfer {
  const Request* request = nullptr;
  curl_slist* header_list = nullptr;
  Response response;  // the head as it arrives
  bool head_done = false;

  ~Transfer() override {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(header_list);
  }

  // The final answer's head is complete in `response`.
  virtual void head_complete() = 0;
  // A piece of the body: returns its size when taken, CURL_WRITEFUNC_PAUSE
  // to have it again later, or CURL_WRITEFUNC_ERROR to stop.
  virtual std::size_t body(std::string_view piece) = 0;

  // A status line starts a new answer (interim 1xx answers come first).
  void header_line(std::string_view line) {
    if (head_done) return;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      response.headers.clear();
      response.content_length.reset();
      response.status = 0;
      std::size_t sp = line.find(' ');
      if (sp != line.npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), response.status);
      }
      return;
    }
    std::string_view text = trim_header_space(line);
    if (text.empty()) {
      if (response.status >= 200) finish_head();
      return;
    }
    std::size_t colon = text.find(':');
    if (colon == text.npos) return;
    std::string_view name = trim_header_space(text.substr(0, colon));
    std::string_view value = trim_header_space(text.substr(colon + 1));
    if (same_name(name, "Content-Length") && !response.content_length) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) response.content_length = n;
    }
    response.headers.emplace_back(std::string(name), std::string(value));
  }

  void finish_head() {
    head_done = true;
    head_complete();
  }

  // An answer without a body (204, 304, HEAD) may end with no write.
  void finish_head_at_end(CURLcode code) {
    if (code == CURLE_OK && !head_done && response.status >= 200) finish_head();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->touch();
    t->header_line(std::string_view(data, size * count));
    return size * count;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->touch();
    if (!t->head_done) t->finish_head();
    return t->body(std::string_view(data, size * count));
  }

  static int on_connected(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected();
    return CURL_PREREQFUNC_OK;
  }
};

// Sets up the handle of `t` for its request. The cookie store is asked on
// the calling thread.
Status prepare(Transfer& t, const Settings& settings) {
  const Request& request = *t.request;
  // Request headers: the caller's, then the cookie store's. libcurl's own
  // defaults (Accept, a form Content-Type for bodies, Expect) are switched
  // off so only what the caller asked for is sent.
  auto add = [&t](const std::string& line) { t.header_list = curl_slist_append(t.header_list, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != name.npos) {
      return fail("a request header holds a character that cannot be sent");
    }
    if (same_name(name, "Accept")) has_accept = true;
    if (same_name(name, "Content-Type")) has_type = true;
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (settings.cookies && request.with_cookies) {
    if (auto cookie = settings.cookies->cookies(request.url); cookie && !has_line_break(*cookie)) {
      add("Cookie: " + *cookie);
    }
  }
  if (!has_accept) add("Accept:");
  if (!has_type) add("Content-Type:");
  add("Expect:");

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return fail(kNoTransfer);
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
  const std::string& ca_file = request.ca_file.empty() ? settings.ca_file : request.ca_file;
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  // Trusted certificates come from one file (libcurl's bundle unless one is
  // named), not also from the hashed folder beside it: a store read from a
  // file alone is kept for the client's later connections, one that also
  // reads the folder is built again, on the client's one thread, for every
  // new TLS connection (tens of milliseconds each, holding up every other
  // transfer).
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  auto connect_limit = request.connect_limit ? request.connect_limit : settings.connect_limit;
  if (connect_limit) {
    long limit = static_cast<long>(std::max<std::int64_t>(1, connect_limit->count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit);
  } else {
    // libcurl gives up connecting after 300 s unless told otherwise; this
    // client waits as long as the system lets a connection attempt run.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 86400L);
  }
  t.idle_limit = request.idle_limit ? request.idle_limit : settings.idle_limit;
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  // Streamed bodies (downloads) take larger pieces: fewer reads and
  // callbacks. Others keep libcurl's small default, so a waiting request
  // costs little.
  if (request.on_body) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);

  const std::string& method = request.method;
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

// Gives the caller of send() or fetch() the body's pieces as libcurl handed
// them over, one call each: to `on_body`, or collected into the answer in
// memory. Why the transfer must stop, or none.
std::optional<std::string> take_pieces(const Request& request, Response& answer, std::string_view pieces,
                                       const std::vector<std::size_t>& ends) {
  std::size_t from = 0;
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

// What arrives for a caller who takes it on a thread of its own (send(),
// fetch()): the head, then the body through a bounded buffer, under `m`.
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

  void head_complete() override {
    std::lock_guard lock(m);
    head = std::move(response);
    head_ready = true;
    news = true;
  }

  std::size_t body(std::string_view piece) override {
    std::lock_guard lock(m);
    if (refused) return CURL_WRITEFUNC_ERROR;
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

  // A caller still waiting when the client goes away (the application
  // ends) is left waiting: waking it would run its error paths while what
  // it uses is being taken down. Its thread ends with the process.
  void shut_down() override {}

  // Notes the end, under the lock.
  void note_end(CURLcode result, const std::string& text) {
    done = true;
    code = result;
    error = text;
    news = true;
  }
};

// A request of send(): the body goes to the waiting caller through a
// bounded buffer, so the caller's callbacks run on its own thread.
struct Handoff : HandedOver {
  std::condition_variable cv;

  void settle() override {
    std::lock_guard lock(m);
    if (std::exchange(news, false)) cv.notify_all();
  }

  void ended(CURLcode result, const std::string& text) override {
    finish_head_at_end(result);
    std::lock_guard lock(m);
    note_end(result, text);
    cv.notify_all();
  }
};

// A request of fetch(): what arrives is handed to tasks of the blocking
// pool, one at a time, which run the caller's callbacks as send() runs them
// on the waiting thread, and at the end the caller's `done`. Between pieces
// no thread waits for the transfer.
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

  void ended(CURLcode result, const std::string& text) override {
    finish_head_at_end(result);
    {
      std::lock_guard lock(m);
      note_end(result, text);
    }
    relay_news();
  }

  // Starts a task for what arrived, unless one runs already.
  void relay_news() {
    {
      std::lock_guard lock(m);
      if (!std::exchange(news, false) || relaying) return;
      relaying = true;
    }
    auto self = shared_from_this();
    if (!core::spawn_blocking([self] { self->relay(); })) relay();
  }

  // Ends the transfer from the callbacks' side; called without the lock.
  void stop(std::string why) {
    stop_reason = why;
    std::uint64_t to_end = 0;
    {
      std::lock_guard lock(m);
      refused = true;
      to_end = id;
    }
    loop->end(to_end, std::move(why));
  }

  void relay() {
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
        if (resume) loop->resume(to_resume);
        take(piece, piece_ends);
        lock.lock();
        continue;
      }
      if (done) break;
      relaying = false;
      return;
    }
    CURLcode result = code;
    std::string text = error;
    lock.unlock();
    finish(result, text);
  }

  void take(const std::string& piece, const std::vector<std::size_t>& piece_ends) {
    if (stop_reason) return;
    if (auto why = take_pieces(owned, answer, piece, piece_ends)) stop(std::move(*why));
  }

  void finish(CURLcode result, const std::string& text) {
    auto answered = std::move(then);
    if (!head_taken) {
      if (result == CURLE_OK) return answered(fail("the answer had no head"));
      return answered(fail(text));
    }
    if (stop_reason) {
      answer.body_error = *stop_reason;
    } else if (result != CURLE_OK) {
      answer.body_error = text;
    }
    answered(std::move(answer));
  }
};

// A request of start(): the body is collected here, on the loop's thread:
// in memory while it is small, then in a file; never past the limit.
struct Collect : Transfer {
  Request owned;
  std::shared_ptr<CookieStore> cookies;
  std::function<void(Result<Response>)> done;
  std::optional<std::string> refused;  // why the body was not taken

  void head_complete() override {}

  std::size_t body(std::string_view piece) override {
    if (response.body_size() + piece.size() > owned.body_limit ||
        (response.content_length && *response.content_length > owned.body_limit)) {
      return refuse(std::string(kTooLarge));
    }
    if (!response.body_file && response.body.size() + piece.size() <= kCollectedInMemory) {
      if (response.body.empty()) {
        response.body.reserve(std::min<std::uint64_t>(kCollectedInMemory, response.content_length.value_or(0)));
      }
      response.body.append(piece);
      return piece.size();
    }
    if (!response.body_file) {
      std::error_code ignored;
      auto folder = owned.spill_folder.empty() ? std::filesystem::temp_directory_path(ignored) : owned.spill_folder;
      auto file = BodyFile::create(folder, owned.spill_budget, owned.spill_to_memory);
      if (!file) return refuse(not_stored(file.error()));
      response.body_file = std::move(*file);
      auto moved = response.body_file->append(response.body);
      std::string().swap(response.body);
      if (!moved) return refuse(not_stored(moved.error()));
    }
    if (auto added = response.body_file->append(piece); !added) return refuse(not_stored(added.error()));
    return piece.size();
  }

  // A body that finds no room on the disk is too large for it.
  static std::string not_stored(const std::string& error) {
    if (error == BodyFile::kNoRoom) return std::string(kTooLarge);
    return "the answer could not be stored: " + error;
  }

  std::size_t refuse(std::string why) {
    refused = std::move(why);
    std::string().swap(response.body);
    response.body_file.reset();
    return CURL_WRITEFUNC_ERROR;
  }

  bool stopped() override { return owned.stopped && owned.stopped(); }

  void ended(CURLcode code, const std::string& error) override {
    finish_head_at_end(code);
    Result<Response> result = fail(code == CURLE_OK ? std::string("the answer had no head") : error);
    if (head_done) {
      if (refused) {
        response.body_error = *refused;
      } else if (code != CURLE_OK) {
        response.body_error = error;
      }
      if (response.body_error) {
        std::string().swap(response.body);
        response.body_file.reset();
      }
      result = std::move(response);
    }
    // The cookie store may write to the keychain: an answer that sets
    // cookies is handed over from a task, any other at once.
    std::vector<std::string> set = result && cookies ? result->header_values("Set-Cookie") : std::vector<std::string>{};
    if (set.empty()) {
      done(std::move(result));
      return;
    }
    struct Delivery {
      std::shared_ptr<CookieStore> cookies;
      std::vector<std::string> set;
      std::string url;
      std::function<void(Result<Response>)> done;
      Result<Response> result;
      void run() {
        cookies->set_cookies(set, url);
        done(std::move(result));
      }
    };
    auto delivery = std::make_shared<Delivery>(
        Delivery{std::move(cookies), std::move(set), owned.url, std::move(done), std::move(result)});
    if (!core::spawn([delivery] { delivery->run(); })) delivery->run();
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) out.push_back(v);
  }
  return out;
}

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
