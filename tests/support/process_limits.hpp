#pragma once
// What a test measures or caps in its own process: the largest file it may
// write, and how far its resident memory grows.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sanitizers.hpp"

namespace test_support {

// While in scope, no file of this process grows past `bytes`: the write that
// would fails with EFBIG (SIGXFSZ is ignored meanwhile).
class FileSizeCap {
 public:
  explicit FileSizeCap(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) throw std::runtime_error("getrlimit failed");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &signal_before_);
    rlimit capped = before_;
    capped.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::sigaction(SIGXFSZ, &signal_before_, nullptr);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit before_{};
  struct sigaction signal_before_ {};
};

// The growth of a process's peak resident memory since construction, in
// bytes: the kernel's high-water mark is reset to the current size first.
// Under AddressSanitizer freed blocks wait in its quarantine (256 MiB) before
// they are used again, so a process that goes through much short-lived memory
// looks that much larger at its peak whatever it holds: bounds of a few dozen
// MiB are checked in the other builds.
#if ZEPHRIN_UNDER_ASAN
inline constexpr bool kSmallPeaksMeasurable = false;
#else
inline constexpr bool kSmallPeaksMeasurable = true;
#endif

class PeakMemory {
 public:
  // Of the process `pid` (0: this one).
  explicit PeakMemory(int pid = 0) : proc_(pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) {
    std::ofstream clear(proc_ + "/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) throw std::runtime_error("cannot reset the peak memory through " + proc_ + "/clear_refs");
    start_ = kib("VmRSS:");
  }
  std::int64_t growth() const { return (kib("VmHWM:") - start_) * 1024; }

 private:
  std::int64_t kib(const std::string& key) const {
    std::ifstream status(proc_ + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    }
    throw std::runtime_error("no " + key + " in " + proc_ + "/status");
  }
  std::string proc_;
  std::int64_t start_ = 0;
};

}  // namespace test_support
