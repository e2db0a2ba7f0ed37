// The zephrin scheme's cost against plain file reads, in one run:
//  1. an 8 MiB ranged read of a played game file through protocol::handle
//     against a pread of the same span into the same kind of memory,
//     allocated the same way (page-aligned, from the allocator, every read);
//     goal: at least 0.8x the throughput;
//  2. a small Hub file through protocol::handle against opening the file and
//     reading it into a string of its size, as the handler does; goal: at
//     most 20 us extra per request.
// Each figure is the median of rounds of one pass of each side, the side
// that goes first alternating, taken as the rounds' own ratios or
// differences.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/page_buffer.hpp"
#include "library/played.hpp"
#include "platform/memory/memory_app.hpp"
#include "protocol/handle.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;

namespace {

// Reads up to `size` bytes from the start of the file `fd` into `out`; how
// many there were.
std::size_t pread_all(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The first `size` bytes of `file` in page-aligned memory of their own.
std::shared_ptr<core::PageBuffer> plain_ranged(const fs::path& file, std::size_t size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto pages = std::make_shared<core::PageBuffer>(size);
  pages->shrink(pread_all(fd, pages->data(), size));
  ::close(fd);
  return pages;
}

// The whole of a small file, in a string of its size.
std::string plain_small(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  out.resize(pread_all(fd, out.data(), out.size()));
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
  {
    auto plain = plain_ranged(big, span);
    if (answer(app, ranged).body_view() != std::string_view(plain->data(), plain->size()) ||
        answer(app, small).body != plain_small(hub / "app.js")) {
      std::fprintf(stderr, "an answer differs from the file\n");
      return 1;
    }
  }

  std::size_t sink = 0;
  const int rounds = bench::rounds_from_env(201);
  bench::Paired big_reads = bench::paired(
      rounds, [&] { sink += answer(app, ranged).body_view().size(); },
      [&] { sink += plain_ranged(big, span)->size(); });
  const double mib = static_cast<double>(span) / (1024.0 * 1024.0);
  const double bw = 1 / big_reads.time_ratio();
  std::printf("ranged 8 MiB read: protocol::handle %.0f MiB/s, pread into page-aligned memory %.0f MiB/s, "
              "throughput ratio %.2f (median of %d rounds' ratios; %s)\n",
              mib / big_reads.median_product(), mib / big_reads.median_reference(), bw, rounds,
              bench::goal_at_least(bw, 0.8).c_str());

  // A round: 100 requests of each side.
  const int requests = 100;
  bench::Paired small_reads = bench::paired(
      rounds,
      [&] {
        for (int i = 0; i < requests; ++i) sink += answer(app, small).body.size();
      },
      [&] {
        for (int i = 0; i < requests; ++i) sink += plain_small(hub / "app.js").size();
      });
  const double us_handle = small_reads.median_product() / requests * 1e6;
  const double us_plain = small_reads.median_reference() / requests * 1e6;
  const double us_extra = small_reads.extra() / requests * 1e6;
  std::printf("small Hub file: protocol::handle %.2f us, a direct read %.2f us, overhead %.2f us (median of %d "
              "rounds' differences, %d requests a side each; %s)\n",
              us_handle, us_plain, us_extra, rounds, requests, bench::goal_at_most(us_extra, 20, " us").c_str());

  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
