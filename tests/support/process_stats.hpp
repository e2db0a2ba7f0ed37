#pragma once
// What a test can read of a process from /proc: its threads, and the
// connections made to a loopback port; and the room it has for open files
// and on disk.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

// Threads of the process `pid` (0: this one) now.
inline std::size_t thread_count(pid_t pid = 0) {
  std::filesystem::path tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  std::size_t n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

// Connections made to `port` on this machine's IPv4 loopback, from any
// process, each counted once. The kernel writes its table out in pieces, so
// one reading taken while connections come and go may list a connection
// twice or leave one out; a connection is told apart by its own address.
inline std::size_t connections_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::set<std::string> connected;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0)
      connected.insert(local);
  }
  return connected.size();
}

// Reads the table until at least `count` connections to `port` are seen or
// `limit` has passed; the last reading.
inline std::size_t wait_for_connections(int port, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t seen = connections_to(port);
    if (seen >= count || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Raises this process's open-file limit as far as it goes; then the number
// of connections, up to `wanted`, that fit when each takes `files_each`
// files here (with some room left for everything else).
inline std::size_t open_file_room(std::size_t wanted, std::size_t files_each) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::size_t room = limit.rlim_cur > 1024 ? (limit.rlim_cur - 512) / files_each : 256;
  return std::min(wanted, room);
}

// The number of files, up to `wanted`, of `bytes_each` that fit in a fifth
// of the room left on the file system of `folder`: answers held in files
// may take a quarter of it (core::SpillBudget), and the rest stays for the
// tests that run beside this one. A test that would pass that on a small
// disk runs a smaller crowd there (and says so) instead of failing.
inline std::size_t disk_room(const std::filesystem::path& folder, std::size_t wanted, std::uint64_t bytes_each) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return wanted;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  const std::size_t room = static_cast<std::size_t>(free_bytes / 5 / bytes_each);
  if (room < wanted) {
    std::fprintf(stderr, "%zu of %zu files of %llu bytes fit in a fifth of the %llu MiB free under %s\n", room, wanted,
                 static_cast<unsigned long long>(bytes_each), static_cast<unsigned long long>(free_bytes >> 20),
                 folder.c_str());
  }
  return std::min(wanted, room);
}

}  // namespace test_support
