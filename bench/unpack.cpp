// Unpacking a game package against `unzip -q` on the same file.
//
// Builds a package of 2,000 files (200 MiB: half of them incompressible,
// half deflated text) in a temporary folder, then unpacks it alternately
// with the program's own unpacker and with the unzip command, three times
// each, and prints the best times and their ratio (goal: <= 1.0x).
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "library/size_of.hpp"
#include "library/unpack.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
// Integer division makes each file 104,857 bytes (209,715,200 / 2,000 is 104,857.6), so the 2,000
// files hold 209,714,000 bytes, 1,200 short of this total. The check in main rounds the same way.
constexpr std::size_t kTotal = 200u << 20;

// Even indexes give raw generator output, which deflate cannot shrink; odd ones give repetitive
// text lines, which it can. The caller's generator runs on from file to file, so the contents
// depend on the order of the calls.
std::string file_bytes(int i, std::mt19937_64& rng) {
  std::size_t size = kTotal / kFiles;
  std::string s;
  s.reserve(size);
  if (i % 2 == 0) {
    while (s.size() < size) {
      std::uint64_t v = rng();
      s.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  } else {
    while (s.size() < size) s += "sprite " + std::to_string(rng() % 100000) + " frame " + std::to_string(i) + "\n";
  }
  // Both loops may overshoot by part of a step: 13,108 draws of 8 bytes make 104,864, and 7 are
  // cut here.
  s.resize(size);
  return s;
}

bool build_package(const fs::path& file) {
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  std::mt19937_64 rng(42);
  // libzip reads the sources when the archive is closed: keep them alive.
  std::vector<std::string> data;
  // Room for the two fixed entries and every generated file means push_back never reallocates, so
  // no string moves while libzip holds a pointer to its bytes.
  data.reserve(kFiles + 2);
  data.push_back(R"({"id":"bench","version":"1.0"})");
  data.push_back("<!doctype html><p>bench</p>");
  auto add = [&](const std::string& name, const std::string& bytes, bool store) {
    // The final 0 tells libzip not to free the buffer, which stays owned by `data`.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) return false;
    // Random bytes are stored as they are; the other entries keep libzip's default compression.
    if (store) zip_set_file_compression(za, index, ZIP_CM_STORE, 0);
    return true;
  };
  bool ok = add("zephub.manifest.json", data[0], false) && add("dist/index.html", data[1], false);
  for (int i = 0; ok && i < kFiles; ++i) {
    data.push_back(file_bytes(i, rng));
    ok = add("dist/assets/" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin", data.back(),
             i % 2 == 0);
  }
  // A successful zip_close writes the package and frees the handle. When it fails, or was skipped
  // because an entry could not be added, the handle is still open and must be discarded.
  if (!ok || zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  fs::path tmp = fs::temp_directory_path() / ("zephrin-bench-unpack-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  fs::path package = tmp / "package.zip";
  std::printf("building a package of %d files, %zu MiB...\n", kFiles, kTotal >> 20);
  if (!build_package(package)) {
    std::fprintf(stderr, "could not build the package\n");
    core::remove_quietly(tmp);
    return 1;
  }
  std::printf("package: %.1f MiB on disk\n", static_cast<double>(fs::file_size(package)) / (1 << 20));

  double best_own = 1e9, best_unzip = 1e9;
  for (int round = 0; round < 3; ++round) {
    // The previous round's output is removed before the clock starts, so deletion is not timed and
    // each unpack begins without it.
    core::remove_quietly(tmp / "games");
    auto start = Clock::now();
    auto placed = games::unpack(tmp / "games", "bench", "1.0", package);
    double own = seconds_since(start);
    if (!placed) {
      std::fprintf(stderr, "unpack failed: %s\n", placed.error().c_str());
      core::remove_quietly(tmp);
      return 1;
    }
    // A fast but incomplete unpack must not count, so the placed tree has to reach at least the
    // generated files' 209,714,000 bytes.
    if (games::size_of(tmp / "games/bench/1.0") < kFiles * (kTotal / kFiles)) {
      std::fprintf(stderr, "unpack left out files\n");
      core::remove_quietly(tmp);
      return 1;
    }
    core::remove_quietly(tmp / "unzipped");
    std::string command = "unzip -q -o '" + package.string() + "' -d '" + (tmp / "unzipped").string() + "'";
    // This time includes starting the shell and the unzip process.
    start = Clock::now();
    int status = std::system(command.c_str());
    double unzip = seconds_since(start);
    if (status != 0) {
      std::fprintf(stderr, "unzip failed (%d)\n", status);
      core::remove_quietly(tmp);
      return 1;
    }
    best_own = std::min(best_own, own);
    best_unzip = std::min(best_unzip, unzip);
    std::printf("round %d: unpack %.3f s, unzip -q %.3f s\n", round + 1, own, unzip);
  }
  // Below 1 the program's own unpacker is faster: 0.5 s against 1.0 s prints 0.50x. The goal does
  // not affect the exit status.
  std::printf("unpack / unzip -q: %.2fx (goal <= 1.00x)\n", best_own / best_unzip);
  core::remove_quietly(tmp);
  return 0;
}
