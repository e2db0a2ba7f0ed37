#pragma once
// A download host on the loopback test service: serves one package with an
// etag and honours "range" and "if-range" the way a file server does, after
// answering any scripted answers first (in order; one scripted for a request
// without a range waits for such a request).
#include <deque>
#include <mutex>
#include <string>

#include "support/test_service.hpp"

namespace test_support {

class PackageHost {
 public:
  PackageHost(TestService& service, std::string path, std::string bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)) {
    service.answer_all([this](const Recorded& r) { return serve(r); });
  }
  void script(Answer a) { add(std::move(a), false); }
  void script_unranged(Answer a) { add(std::move(a), true); }
  void set_bytes(std::string bytes, std::string etag) {
    std::lock_guard lock(m_);
    bytes_ = std::move(bytes);
    etag_ = std::move(etag);
  }
  const std::string& path() const { return path_; }

 private:
  void add(Answer a, bool unranged) {
    std::lock_guard lock(m_);
    a.as_written = true;
    script_.emplace_back(std::move(a), unranged);
  }
  Answer serve(const Recorded& r) {
    std::lock_guard lock(m_);
    if (r.path != path_) return Answer(404, {}, "no such file");
    if (!script_.empty() && !(script_.front().second && r.header("range"))) {
      Answer a = script_.front().first;
      script_.pop_front();
      return a;
    }
    Answer a(200, {{"ETag", etag_}}, bytes_);
    a.as_written = true;
    auto range = r.header("range");
    auto if_range = r.header("if-range");
    if (range && (!if_range || *if_range == etag_) && range->rfind("bytes=", 0) == 0) {
      std::string ranges = range->substr(6);
      std::size_t dash = ranges.find('-');
      std::size_t from = std::stoull(ranges.substr(0, dash));
      std::size_t to = dash + 1 < ranges.size() ? std::stoull(ranges.substr(dash + 1)) + 1 : bytes_.size();
      if (from >= bytes_.size()) return Answer(416, {{"Content-Range", "bytes */" + std::to_string(bytes_.size())}});
      to = std::min(to, bytes_.size());
      a.status = 206;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                                  std::to_string(bytes_.size()));
      a.body = bytes_.substr(from, to - from);
    }
    return a;
  }

  std::mutex m_;
  std::string path_;
  std::string bytes_;
  std::string etag_ = "\"v1\"";
  std::deque<std::pair<Answer, bool>> script_;  // with: only for a request without a range
};

}  // namespace test_support
