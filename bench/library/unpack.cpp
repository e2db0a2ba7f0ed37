// Unpacking game packages against `bsdtar -xf` on the same file.
//
// Builds four packages in a temporary folder: 200, 2,000 and 20,000 files
// of 200 MiB in all, every entry deflated (half of the bytes text, half
// incompressible like the images and sounds of a game), and one of 1 GiB
// stored. Each is unpacked alternately by the program's own unpacker and by
// bsdtar into a fresh folder, with the package in the page cache (warm) and
// the previous run's writes on disk before each run; after one untimed run
// of each, the medians of the runs (BENCH_ROUNDS, default 5) and their ratio
// are printed (goal: at most 1.0). `unzip -q` is timed once more on the
// 2,000-file package as an extra line. BENCH_CASE=200 (2,000, 20,000, 512)
// runs one package only; BENCH_VERBOSE prints every run.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "library/size_of.hpp"
#include "library/unpack.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;

namespace {

struct Shape {
  const char* label;
  int files;
  std::size_t total;
  bool stored;
};

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

std::string text_bytes(std::size_t n, int i, std::mt19937_64& rng) {
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) s += "sprite " + std::to_string(rng() % 100000) + " frame " + std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

// Writes the package; its entries' bytes are only held while libzip writes
// them, a few distinct blocks reused for the stored package.
bool build_package(const fs::path& file, const Shape& shape) {
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  std::mt19937_64 rng(42);
  std::size_t size = shape.total / shape.files;
  std::vector<std::string> data;  // libzip reads the sources when the archive is closed
  data.reserve(shape.stored ? 18 : shape.files + 2);
  data.push_back(R"({"id":"bench","version":"1.0"})");
  data.push_back("<!doctype html><p>bench</p>");
  auto add = [&](const std::string& name, const std::string& bytes) {
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) return false;
    return zip_set_file_compression(za, index, shape.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0;
  };
  bool ok = add("zephub.manifest.json", data[0]) && add("dist/index.html", data[1]);
  if (shape.stored) {
    for (int k = 0; k < 16; ++k) data.push_back(random_bytes(size, rng));
  }
  for (int i = 0; ok && i < shape.files; ++i) {
    const std::string* bytes;
    if (shape.stored) {
      bytes = &data[2 + i % 16];
    } else {
      data.push_back(i % 2 == 0 ? random_bytes(size, rng) : text_bytes(size, i, rng));
      bytes = &data.back();
    }
    ok = add("dist/assets/" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin", *bytes);
  }
  if (!ok || zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main() {
  fs::path tmp = fs::temp_directory_path() / ("zephrin-bench-unpack-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  int rounds = bench::rounds_from_env(5);
  if (!run("command -v bsdtar >/dev/null")) {
    std::fprintf(stderr, "bsdtar is missing (Debian package libarchive-tools)\n");
    return 1;
  }
  std::printf("warm cache: the package is read before the runs; the medians of %d alternating runs each\n", rounds);
  const char* only = std::getenv("BENCH_CASE");  // the label's first word picks one
  const Shape shapes[] = {
      {"200 files, 200 MiB deflated", 200, 200u << 20, false},
      {"2,000 files, 200 MiB deflated", 2000, 200u << 20, false},
      {"20,000 files, 200 MiB deflated", 20000, 200u << 20, false},
      {"512 files, 1 GiB stored", 512, std::size_t{1} << 30, true},
  };
  bool failed = false;
  for (const Shape& shape : shapes) {
    if (only && !std::string(shape.label).starts_with(std::string(only) + " ")) continue;
    fs::path package = tmp / "package.zip";
    if (!build_package(package, shape)) {
      std::fprintf(stderr, "could not build the package\n");
      core::remove_quietly(tmp);
      return 1;
    }
    fs::path ours = tmp / "games", theirs = tmp / "bsdtar";
    std::uint64_t expected = shape.total / shape.files * shape.files;
    std::string bsdtar = "bsdtar -xf '" + package.string() + "' -C '" + theirs.string() + "'";
    // Each run's output is checked (untimed) before it is removed.
    auto check = [&] {
      std::error_code ec;
      if (fs::exists(ours, ec) && games::size_of(ours / "bench/1.0") < expected) failed = true;
      if (fs::exists(theirs / "dist", ec) && games::size_of(theirs) < expected) failed = true;
    };
    auto before = [&] {
      check();
      core::remove_quietly(ours);
      core::remove_quietly(theirs);
      fs::create_directories(theirs);
      bench::settle(tmp);
    };
    bench::Medians m = bench::alternate(
        rounds, before,
        [&] {
          auto placed = games::unpack(ours, "bench", "1.0", package);
          if (!placed) {
            std::fprintf(stderr, "unpack failed: %s\n", placed.error().c_str());
            std::exit(1);
          }
        },
        [&] {
          if (!run(bsdtar)) std::exit(1);
        });
    check();
    std::printf("%s (%.0f MiB on disk): unpack %.3f s, bsdtar -xf %.3f s, time ratio %.2f (%s)\n", shape.label,
                static_cast<double>(fs::file_size(package)) / (1 << 20), m.product, m.reference, m.ratio(),
                bench::goal_at_most(m.ratio(), 1.0).c_str());
    if (shape.files == 2000 && run("command -v unzip >/dev/null")) {
      std::string unzip = "unzip -q -o '" + package.string() + "' -d '" + theirs.string() + "'";
      bench::Medians u = bench::alternate(
          rounds, before, [&] { games::unpack(ours, "bench", "1.0", package); },
          [&] {
            if (!run(unzip)) std::exit(1);
          });
      std::printf("  extra: unpack %.3f s, unzip -q %.3f s, time ratio %.2fx\n", u.product, u.reference, u.ratio());
    }
    core::remove_quietly(ours);
    core::remove_quietly(theirs);
    fs::remove(package);
  }
  core::remove_quietly(tmp);
  if (failed) std::fprintf(stderr, "an unpacker left out files\n");
  return failed ? 1 : 0;
}
