#pragma once
// What the benchmarks that talk to a loopback server or run the application
// share: files streamed from disk with ranges, a server that takes the reports
// a benchmark page posts, and the application run in a process group of its
// own until its page reports.
#include <fcntl.h>
#include <sched.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Answers with `file` (of `size` bytes), read from disk 1 MiB at a time as the
// server sends it; httplib answers ranges from it.
inline void stream_file(httplib::Response& res, const std::filesystem::path& file, std::uintmax_t size,
                        const char* type) {
  auto fd = std::make_shared<int>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  res.set_content_provider(
      size, type,
      [fd](size_t offset, size_t length, httplib::DataSink& sink) {
        static thread_local std::vector<char> buf(1 << 20);
        ssize_t n = ::pread(*fd, buf.data(), std::min(length, buf.size()), static_cast<off_t>(offset));
        if (n <= 0) return false;
        sink.write(buf.data(), static_cast<size_t>(n));
        return true;
      },
      [fd](bool) { ::close(*fd); });
}

// A loopback http server on a free port. `routes` adds the benchmark's own
// routes; every server also takes the page's reports at POST /report.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes = {}) {
    if (routes) routes(http_);
    http_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.status = 204;
      std::lock_guard lock(m_);
      reports_.push_back(req.body);
      cv_.notify_all();
    });
    http_.set_tcp_nodelay(true);  // as servers of files do: no small write waits for an acknowledgement
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    http_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reset() {
    std::lock_guard lock(m_);
    reports_.clear();
  }
  // The first report since the last reset, waiting up to `limit` for it.
  std::optional<std::string> wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !reports_.empty(); })) return std::nullopt;
    return reports_.front();
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// Starts `argv` with `env` added, in a process group of its own, its output
// thrown away; on the CPUs of `cpus` only when given (the processes it starts
// inherit them).
inline pid_t start_group(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const cpu_set_t* cpus = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// Ends the process group of `pid`: asked first, killed after 3 s.
inline void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace bench
