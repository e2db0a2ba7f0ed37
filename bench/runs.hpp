#pragma once
// What the benchmarks share: timing one run, the median of several, and the
// page-cache state that a product run and its reference must both see.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Writes back every dirty page of the file system holding `dir`, so that a
// timed run does not pay for the write-back of the run before it.
inline void settle(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Drops the clean pages of a file, or of every file under a folder, from the
// page cache: the next read of them comes from the disk.
inline void evict(const fs::path& path) {
  auto drop = [](const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);  // dirty pages would stay in the cache
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return drop(path);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) drop(it->path());
  }
}

struct Medians {
  double product;
  double reference;
  double ratio() const { return product / reference; }
};

// Runs `product` and `reference` once each untimed, then `rounds` times
// each, alternating which one goes first, `before` ahead of every single
// run; answers the medians of the times they report (a child process timing
// only its work, not its start).
inline Medians alternate_reported(int rounds, const std::function<void()>& before,
                                  const std::function<double()>& product, const std::function<double()>& reference) {
  std::vector<double> p, r;
  bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
  before();
  product();
  before();
  reference();
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      before();
      if ((round + turn) % 2 == 0) {
        p.push_back(product());
        if (verbose) std::printf("  product %.3f s\n", p.back());
      } else {
        r.push_back(reference());
        if (verbose) std::printf("  reference %.3f s\n", r.back());
      }
    }
  }
  return {median(p), median(r)};
}

// The same for runs timed from here.
inline Medians alternate(int rounds, const std::function<void()>& before, const std::function<void()>& product,
                         const std::function<void()>& reference) {
  return alternate_reported(
      rounds, before, [&] { return seconds_of(product); }, [&] { return seconds_of(reference); });
}

// The seconds of rounds of one run of the product and one of the reference,
// which of the two goes first alternating from round to round.
struct Paired {
  std::vector<double> product, reference;

  double median_product() const { return median(product); }
  double median_reference() const { return median(reference); }
  // The median of the rounds' own time ratios, product/reference: a load
  // that comes and goes weighs on both sides of a round alike.
  double time_ratio() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < product.size(); ++i) r.push_back(product[i] / reference[i]);
    return median(r);
  }
  // The median of the rounds' own differences, product - reference.
  double extra() const {
    std::vector<double> d;
    for (std::size_t i = 0; i < product.size(); ++i) d.push_back(product[i] - reference[i]);
    return median(d);
  }
};

// Runs each side once untimed, then `rounds` rounds of one run of each,
// alternating which goes first.
inline Paired paired(int rounds, const std::function<void()>& product, const std::function<void()>& reference) {
  Paired out;
  product();
  reference();
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0) {
        out.product.push_back(seconds_of(product));
      } else {
        out.reference.push_back(seconds_of(reference));
      }
    }
  }
  return out;
}

// A goal and whether the figure meets it, as every goal line ends:
// "goal <= 1.1: met" or "goal >= 0.95: NOT met". run-bench.sh collects the
// lines that hold one.
inline std::string goal_at_most(double figure, double bound, const char* unit = "") {
  char text[96];
  std::snprintf(text, sizeof text, "goal <= %g%s: %s", bound, unit, figure <= bound ? "met" : "NOT met");
  return text;
}
inline std::string goal_at_least(double figure, double bound, const char* unit = "") {
  char text[96];
  std::snprintf(text, sizeof text, "goal >= %g%s: %s", bound, unit, figure >= bound ? "met" : "NOT met");
  return text;
}

inline int rounds_from_env(int fallback) {
  const char* r = std::getenv("BENCH_ROUNDS");
  return r && std::atoi(r) > 0 ? std::atoi(r) : fallback;
}

}  // namespace bench
