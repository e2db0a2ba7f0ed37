#include "core/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <array>
#include <charconv>
#include <mutex>

namespace core::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, seen by libcurl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  CookieStore* cookies = nullptr;
  std::string url;
  Response response;
  bool head_done = false;
  bool refused_head = false;
  bool refused_body = false;
  bool cancelled = false;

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
    std::string_view text = trim(line);
    if (text.empty()) {
      if (response.status >= 200) finish_head();
      return;
    }
    std::size_t colon = text.find(':');
    if (colon == text.npos) return;
    std::string_view name = trim(text.substr(0, colon));
    std::string_view value = trim(text.substr(colon + 1));
    if (same_name(name, "Content-Length") && !response.content_length) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) response.content_length = n;
    }
    response.headers.emplace_back(std::string(name), std::string(value));
  }

  void finish_head() {
    head_done = true;
    if (cookies != nullptr) {
      std::vector<std::string> set = response.header_values("Set-Cookie");
      if (!set.empty()) cookies->set_cookies(set, url);
    }
    if (request->on_head && !request->on_head(response)) refused_head = true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view piece(data, size * count);
    if (!t->head_done) t->finish_head();
    if (t->refused_head) return CURL_WRITEFUNC_ERROR;
    if (t->request->on_body) {
      if (!t->request->on_body(piece)) {
        t->refused_body = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->response.body.append(piece);
    }
    return piece.size();
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->request->stopped && t->request->stopped()) {
      t->cancelled = true;
      return 1;
    }
    return 0;
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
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

// The share object: connections, DNS answers and TLS sessions, each with its
// own lock, as libcurl asks for.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(Settings settings) : settings_(std::move(settings)) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

Result<Response> Client::send(const Request& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not start a transfer");
  CURL* e = easy.get();

  Transfer t;
  t.request = &request;
  t.cookies = settings_.cookies.get();
  t.url = request.url;

  // Request headers: the caller's, then the cookie store's. libcurl's own
  // defaults (Accept, a form Content-Type for bodies, Expect) are switched
  // off so only what the caller asked for is sent.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != name.npos) {
      curl_slist_free_all(list);
      return fail("a request header holds a character that cannot be sent");
    }
    if (same_name(name, "Accept")) has_accept = true;
    if (same_name(name, "Content-Type")) has_type = true;
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (t.cookies != nullptr) {
    if (auto cookie = t.cookies->cookies(request.url); cookie && !has_line_break(*cookie)) {
      add("Cookie: " + *cookie);
    }
  }
  if (!has_accept) add("Accept:");
  if (!has_type) add("Content-Type:");
  add("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (!settings_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
  // libcurl gives up connecting after 300 s unless told otherwise; this
  // client waits as long as the system lets a connection attempt run.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 86400L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Streamed bodies (downloads) take larger pieces: fewer reads and callbacks.
  if (request.on_body) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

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

  CURLcode code = curl_easy_perform(e);
  // An answer without a body (204, 304, HEAD) ends its head with no write.
  if (code == CURLE_OK && !t.head_done && t.response.status >= 200) t.finish_head();

  std::string why = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  if (t.cancelled) why = std::string(kCancelled);
  if (!t.head_done) {
    if (code == CURLE_OK) return fail("the answer had no head");
    return fail(why);
  }
  if (t.refused_head) {
    t.response.body_error = "stopped by the receiver";
  } else if (code != CURLE_OK) {
    t.response.body_error = t.refused_body ? std::string("stopped by the receiver") : why;
  }
  return std::move(t.response);
}

}  // namespace core::http
