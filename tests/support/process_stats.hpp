#pragma once
// What a test can read of a process from /proc: its threads, and the
// connections made to a loopback port.
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
// process (the kernel's table may list one twice while it changes).
inline std::size_t connections_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0) ++n;
  }
  return n;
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

}  // namespace test_support
