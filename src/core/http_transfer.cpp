#include "core/http_transfer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace core::http {

namespace {

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// libcurl opens its connections without close-on-exec, so a process started
// while one is open (the web process of a new window, a game) would keep a
// copy of it: the connection of a refused or cancelled answer would then
// stay open, unread, in that process after the client closed it. Every
// connection is opened close-on-exec instead.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  easy = nullptr;
  curl_slist_free_all(header_list);
}

void Transfer::header_line(std::string_view line) {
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
  if (same_header_name(name, "Content-Length") && !response.content_length) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) response.content_length = n;
  }
  response.headers.emplace_back(std::string(name), std::string(value));
}

void Transfer::finish_head() {
  head_done = true;
  head_complete();
}

void Transfer::finish_head_at_end(CURLcode code) {
  if (code == CURLE_OK && !head_done && response.status >= 200) finish_head();
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->touch();
  t->header_line(std::string_view(data, size * count));
  return size * count;
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->touch();
  if (!t->head_done) t->finish_head();
  return t->body(std::string_view(data, size * count));
}

int Transfer::on_connected(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->connected();
  return CURL_PREREQFUNC_OK;
}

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
    if (same_header_name(name, "Accept")) has_accept = true;
    if (same_header_name(name, "Content-Type")) has_type = true;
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

}  // namespace core::http
