// The zephrin scheme's cost against plain file reads, in one run:
//  1. an 8 MiB ranged read of a played game file through protocol::handle
//     against a raw pread of the same span (goal: at least 0.8x bandwidth);
//  2. a small Hub file through protocol::handle against reading the file
//     directly (goal: at most 20 us extra per request).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/played.hpp"
#include "platform/memory/memory_app.hpp"
#include "protocol/handle.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string raw_pread(const fs::path& file, std::size_t size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

std::string raw_read(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Local files are answered before protocol::handle returns.
protocol::Response answer(platform::App& app, const protocol::Request& request) {
  protocol::Response out;
  protocol::handle(app, request, [&out](protocol::Response got) { out = std::move(got); });
  return out;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("zephrin-bench-protocol-" + std::to_string(::getpid()));
  fs::create_directories(root);
  platform::memory::MemoryApp app(root / "app");
  auto store = *played::Played::load(app);
  app.manage(store);

  fs::path big = root / "app" / "cache" / "played" / "g" / "1" / "big.bin";
  fs::create_directories(big.parent_path());
  {
    std::string bytes(20 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(i);
    std::ofstream(big, std::ios::binary) << bytes;
  }
  fs::path hub = root / "hub";
  fs::create_directories(hub);
  std::ofstream(hub / "index.html") << "<hub>";
  std::ofstream(hub / "app.js") << std::string(2048, 'j');
  ::setenv("ZEPHRIN_HUB_DIR", hub.c_str(), 1);

  const protocol::Request ranged{"GET", "zephrin://localhost/g/g/1/big.bin", {{"Range", "bytes=0-"}}, ""};
  const protocol::Request small{"GET", "zephrin://localhost/app.js", {}, ""};
  const std::size_t span = 8 * 1024 * 1024;

  // Warm the page cache and check both paths read the same bytes.
  if (answer(app, ranged).body_view() != raw_pread(big, span)) {
    std::fprintf(stderr, "ranged answer differs from the file\n");
    return 1;
  }

  const int rounds = 60;
  double t_handle = 0, t_raw = 0;
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto a = Clock::now();
    sink += answer(app, ranged).body_view().size();
    t_handle += seconds_since(a);
    auto b = Clock::now();
    sink += raw_pread(big, span).size();
    t_raw += seconds_since(b);
  }
  double mib = static_cast<double>(span) * rounds / (1024.0 * 1024.0);
  double bw_handle = mib / t_handle, bw_raw = mib / t_raw;
  std::printf("ranged 8 MiB read: protocol::handle %.0f MiB/s, raw pread %.0f MiB/s, ratio %.2fx (goal >= 0.80x)\n",
              bw_handle, bw_raw, bw_handle / bw_raw);

  const int requests = 20000;
  double s_handle = 0, s_raw = 0;
  for (int i = 0; i < 200; ++i) sink += answer(app, small).body.size() + raw_read(hub / "app.js").size();
  for (int i = 0; i < requests; ++i) {
    auto a = Clock::now();
    sink += answer(app, small).body.size();
    s_handle += seconds_since(a);
    auto b = Clock::now();
    sink += raw_read(hub / "app.js").size();
    s_raw += seconds_since(b);
  }
  double us_handle = s_handle / requests * 1e6, us_raw = s_raw / requests * 1e6;
  std::printf("small Hub file: protocol::handle %.2f us, direct read %.2f us, ratio %.2fx, overhead %.2f us (goal <= 20 us)\n",
              us_handle, us_raw, us_handle / us_raw, us_handle - us_raw);

  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
