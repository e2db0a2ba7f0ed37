// Scheme requests forwarded to the site, per second, with 1, 64 and 1,024
// requests in flight at once, against the same requests sent straight to
// the same loopback service with libcurl's multi interface.
//
// The service answers every GET with a 64-byte body on kept-alive
// connections.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/memory/memory_app.hpp"
#include "protocol/handle.hpp"
#include "remote/remote.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBody(64, 'b');

// A loopback HTTP/1.1 service on one epoll thread that answers every request
// on a kept-alive connection with a 64-byte body. (A thread per connection
// that polls its idle connections, as cpp-httplib's server does, would
// spend more of the machine than the clients being measured.)
class Service {
 public:
  Service() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, SOMAXCONN);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    watch(listener_);
    watch(stop_);
    thread_ = std::thread([this] { run(); });
  }
  ~Service() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, pending] : connections_) ::close(fd);
    ::close(listener_);
    ::close(stop_);
    ::close(epoll_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    epoll_event events[256];
    char buffer[16384];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listener_) {
          for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_[c];
            watch(c);
          }
          continue;
        }
        std::string& pending = connections_[fd];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fd);
          connections_.erase(fd);
          continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::string out;
        for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          pending.erase(0, end + 4);
          out += answer;
        }
        if (!out.empty()) (void)!::write(fd, out.data(), out.size());
      }
    }
  }

  int listener_ = -1, epoll_ = -1, stop_ = -1, port_ = 0;
  std::map<int, std::string> connections_;  // request bytes not answered yet
  std::thread thread_;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// `total` GETs of `url`, `in_flight` at a time, with one libcurl multi handle.
double straight(const std::string& url, int in_flight, int total) {
  CURLM* multi = curl_multi_init();
  int started = 0, done = 0;
  auto add = [&] {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_multi_add_handle(multi, easy);
    ++started;
  };
  auto begin = Clock::now();
  while (started < std::min(in_flight, total)) add();
  while (done < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      ++done;
      if (started < total) add();
    }
    if (done < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  curl_multi_cleanup(multi);
  return total / seconds;
}

// `total` scheme requests for `path`, `in_flight` at a time, through the
// zephrin scheme's handler (routing task, forwarding, the client's loop).
double through_scheme(platform::App& app, const std::string& path, int in_flight, int total) {
  platform::SchemeHandler handler = protocol::scheme_handler(app);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> tickets{0};
  int done = 0, failed = 0;
  // Sends one more request while any is left; each answer sends the next.
  std::function<void()> send_one = [&] {
    if (tickets.fetch_add(1) >= total) return;
    handler({"GET", "zephrin://localhost" + path, {}, ""}, [&](platform::SchemeResponse r) {
      send_one();
      std::lock_guard lock(m);
      ++done;
      if (r.status != 200 || r.body != kBody) ++failed;
      cv.notify_all();
    });
  };
  auto begin = Clock::now();
  for (int i = 0; i < std::min(in_flight, total); ++i) send_one();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done >= total; });
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed > 0) std::fprintf(stderr, "%d of %d scheme requests were not the service's answer\n", failed, total);
  return total / seconds;
}

}  // namespace

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  Service service;
  fs::path root = fs::temp_directory_path() / ("zephrin-bench-forwarding-" + std::to_string(::getpid()));
  fs::create_directories(root / "hub");
  ::setenv("ZEPHRIN_HUB_DIR", (root / "hub").c_str(), 1);
  {
    platform::memory::MemoryApp app(root / "app");
    app.manage(remote::Remote::create(app, service.base(), ""));

    const std::string path = "/api/bench";
    const int levels[] = {1, 64, 1024};
    for (int in_flight : levels) {
      int total = in_flight == 1 ? 4000 : 40000;
      // Warm both: connections made, pools started.
      straight(service.base() + path, in_flight, std::min(total, 2 * in_flight));
      through_scheme(app, path, in_flight, std::min(total, 2 * in_flight));
      double reference = straight(service.base() + path, in_flight, total);
      double scheme = through_scheme(app, path, in_flight, total);
      std::printf("%5d in flight: scheme %.0f requests/s, libcurl multi straight %.0f requests/s, ratio %.2fx\n",
                  in_flight, scheme, reference, scheme / reference);
    }
  }
  fs::remove_all(root);
  return 0;
}
