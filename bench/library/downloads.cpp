// Downloads against their references, on a loopback server in this process:
//   1. a whole install of a stored package (1 GiB; BENCH_DOWNLOAD_MIB to
//      change) through the queue and worker, download, check and unpack,
//      against `curl | tee >(openssl dgst -sha256) > file` then
//      `bsdtar -xf` from the same URL, medians of alternating runs;
//   2. the hashing a download does, each in a fresh process, pinned to one
//      CPU and not, on a 512 MiB file (at most the package's size) served
//      from the page cache: the trailing hasher behind the worker's own
//      transfer writing the file in the pieces it receives, against the same
//      transfer unhashed followed by a plain EVP loop over the file (1 MiB
//      page-aligned reads); and the check of a partial file that was complete
//      already against that EVP loop alone (`openssl dgst -sha256` as an
//      extra line); rounds of one run of each in turned order, the median of
//      the rounds' own ratios (BENCH_ROUNDS rounds if set, else 31);
//   3. building a version from files already on this computer (80% of the
//      bytes, evicted from the page cache before each run) against
//      downloading, verifying and unpacking the package, medians of
//      alternating runs. BENCH_ROUNDS sets the number of runs of 1 and 3
//      (default 5).
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/page_buffer.hpp"
#include "library/assemble.hpp"
#include "library/downloads/queue.hpp"
#include "library/downloads/trailing_sha256.hpp"
#include "library/downloads/worker.hpp"
#include "library/games.hpp"
#include "library/played.hpp"
#include "library/unpack.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "loopback.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;

namespace {

// The hashing runs: the size of the file hashed (at most the package's), and
// the rounds of one run of each way. On the 8-core development machine at
// load 12 one round's ratio ranged from 0.65 to 1.3 around a median of 0.99;
// resampled, the median of 31 such rounds fell 0.04 below that about 3 times
// in 1,000, the median of 5 about 130 times.
constexpr std::size_t kHashedMib = 512;
constexpr int kHashRounds = 31;

// Serves the files of `dir` with ranges, streaming them from disk.
std::function<void(httplib::Server&)> file_routes(const fs::path& dir) {
  return [dir](httplib::Server& http) {
    http.Get(".*", [dir](const httplib::Request& req, httplib::Response& res) {
      fs::path file = dir / req.path.substr(1);
      std::error_code ec;
      auto size = fs::file_size(file, ec);
      if (ec) {
        res.status = 404;
        return;
      }
      res.set_header("ETag", "\"bench\"");
      bench::stream_file(res, file, size, "application/octet-stream");
    });
  };
}

// A download URL of the server for `name`.
std::string url_of(const bench::LoopbackServer& server, const std::string& name) {
  return server.base() + "/" + name;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

downloads::Attempt fetch(const core::http::Client& client, const std::string& url, const fs::path& to) {
  downloads::Transfer t{url, to, fs::path(to.string() + ".json"), std::nullopt, true};
  fs::remove(to);
  fs::remove(t.meta);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  return downloads::fetch_once(client, t, cancel, [](std::uint64_t, std::optional<std::uint64_t>) {});
}

// The last CPU this process may run on: the one the pinned runs use.
int last_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) last = i;
  return last;
}

// Runs `cmd` (this program with --hash), which prints the seconds it took
// and the digest; answers the seconds, aborting on a wrong digest.
double hashed_in_child(const std::string& cmd, const std::string& want) {
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) std::abort();
  double seconds = 0;
  char digest[65] = {};
  int fields = std::fscanf(out, "%lf %64s", &seconds, digest);
  if (::pclose(out) != 0 || fields != 2 || want != digest) {
    std::fprintf(stderr, "%s: a wrong digest\n", cmd.c_str());
    std::abort();
  }
  return seconds;
}

// The SHA-256 of `file` by a plain EVP loop of 1 MiB reads into page-aligned
// memory; empty when it cannot be read.
std::string plain_evp(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::size_t block = 1 << 20;
  auto* buf = static_cast<unsigned char*>(std::aligned_alloc(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), block));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (ssize_t n; (n = ::read(fd, buf, block)) > 0;) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, md, &length);
  EVP_MD_CTX_free(ctx);
  std::free(buf);
  ::close(fd);
  return downloads::hex_of(md, length);
}

// The child of hashed_in_child: hashes one way, on `cpu` when one is given,
// and prints the seconds and the digest. `from` is the file for the ways
// that read one ("partial", "evp"), the URL for those that download it
// first to `to` ("trailing", "written-then-evp").
int hash_in_this_process(const std::string& how, const std::string& from, const char* to, const char* cpu) {
  if (cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return 1;
  }
  core::http::Client client;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto no_progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  std::string digest;
  auto start = std::chrono::steady_clock::now();
  if (how == "trailing" || how == "written-then-evp") {
    // The worker's transfer: the pieces written as they arrive, hashed
    // behind the writer, or not hashed and the file read through after.
    const bool trailing = how == "trailing";
    downloads::Transfer t{from, to, fs::path(std::string(to) + ".json"), std::nullopt, trailing};
    downloads::Attempt a = downloads::fetch_once(client, t, cancel, no_progress);
    if (a.kind != downloads::Attempt::Kind::Done || !a.sha256) return 1;
    digest = trailing ? *a.sha256 : plain_evp(to);
  } else if (how == "partial") {
    // A partial file of the expected size: checked, not requested again.
    const std::uint64_t size = fs::file_size(from);
    downloads::Transfer t{"http://127.0.0.1:9/unused", from, fs::path(from + ".none.json"), size, true};
    downloads::Attempt a = downloads::fetch_once(client, t, cancel, no_progress);
    if (a.kind != downloads::Attempt::Kind::Done || !a.sha256) return 1;
    digest = *a.sha256;
  } else if (how == "evp") {
    digest = plain_evp(from);
  } else {
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %s\n", seconds, digest.c_str());
  return 0;
}

// The seconds of runs of several ways of doing the same work, in rounds of
// one run of each.
struct Rotated {
  std::vector<std::vector<double>> seconds;  // per way, per round

  double median(std::size_t way) const { return bench::median(seconds[way]); }
  // How many times as fast as `reference` `way` ran: the median of the
  // rounds' own ratios, so that a round on a busier machine moves both.
  double speedup(std::size_t way, std::size_t reference) const {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < seconds[way].size(); ++r) ratios.push_back(seconds[reference][r] / seconds[way][r]);
    return bench::median(ratios);
  }
};

// Runs each way once untimed, then `rounds` rounds of one run of each, the
// order turned by one place every round so that each way runs first, in the
// middle and last alike; `before` ahead of every single run.
Rotated rotated(int rounds, const std::function<void()>& before, const std::vector<std::function<double()>>& ways) {
  bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
  Rotated out{std::vector<std::vector<double>>(ways.size(), std::vector<double>(rounds))};
  for (const auto& way : ways) {
    before();
    way();
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < ways.size(); ++turn) {
      std::size_t way = (static_cast<std::size_t>(round) + turn) % ways.size();
      before();
      out.seconds[way][round] = ways[way]();
      if (verbose) std::printf("  round %d, way %zu: %.3f s\n", round, way, out.seconds[way][round]);
    }
  }
  return out;
}

// Reads `file` through unless every page of it is in the page cache, so
// that a timed run reads it from memory whatever ran before.
void keep_cached(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const std::size_t size = fs::file_size(file);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) std::abort();
  std::vector<unsigned char> pages((size + page - 1) / page);
  bool cached = ::mincore(map, size, pages.data()) == 0 &&
                std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  ::munmap(map, size);
  if (!cached) {
    core::PageBuffer block(1 << 20);
    while (::read(fd, block.data(), block.size()) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--hash") {
    return hash_in_this_process(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : nullptr);
  }
  fs::path dir = fs::temp_directory_path() / ("zephrin-bench-downloads-" + std::to_string(::getpid()));
  fs::path served = dir / "served";
  fs::create_directories(served);
  bench::LoopbackServer server(file_routes(served));
  core::http::Client client;
  std::size_t mib = 1024;
  int rounds = bench::rounds_from_env(5);
  if (const char* m = std::getenv("BENCH_DOWNLOAD_MIB")) mib = std::stoul(m);

  // A stored package of random files (as games' media mostly are), the size
  // of the whole download.
  const int kGameFiles = 64;
  // The queue takes packages under its base only.
  fs::path game = served / "dl" / "games" / "g" / "game.zip";
  {
    fs::create_directories(game.parent_path());
    fs::path staging = dir / "staging";
    fs::create_directories(staging);
    int err = 0;
    zip_t* za = zip_open(game.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    auto add = [&](const std::string& name, const fs::path& from) {
      zip_source_t* src = zip_source_file(za, from.c_str(), 0, -1);
      zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    };
    write_file(staging / "manifest", R"({"id":"g","version":"1.0"})");
    add("zephub.manifest.json", staging / "manifest");
    write_file(staging / "index", "<p>bench</p>");
    add("dist/index.html", staging / "index");
    for (int i = 0; i < kGameFiles; ++i) {
      fs::path f = staging / ("f" + std::to_string(i));
      write_file(f, random_bytes((mib << 20) / kGameFiles, 1000 + i));
      add("dist/media/f" + std::to_string(i) + ".bin", f);
    }
    if (zip_close(za) != 0) std::abort();
    fs::remove_all(staging);
  }
  const std::uint64_t game_size = fs::file_size(game);
  const std::string game_url = url_of(server, "dl/games/g/game.zip");
  std::string game_sha;
  if (auto hash = downloads::sha256_file(game)) game_sha = *hash;

  // 1. A whole install through the queue and its worker (download, check,
  // unpack, record) against the command line: the download through tee
  // into openssl's digest, then bsdtar.
  {
    fs::path runs = dir / "runs", theirs = dir / "theirs";
    std::unique_ptr<platform::memory::MemoryApp> app;
    int run = 0;
    fs::path installed_game;  // after a run of the product: what it installed
    auto before = [&] {
      if (!installed_game.empty()) {
        // Every byte of the package was unpacked.
        std::uint64_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(installed_game)) {
          if (e.is_regular_file()) bytes += e.file_size();
        }
        if (bytes < (mib << 20)) {
          std::fprintf(stderr, "the install holds %llu bytes only\n", static_cast<unsigned long long>(bytes));
          std::abort();
        }
        installed_game.clear();
      }
      if (app) {
        if (auto queue = app->state<downloads::Downloads>()) queue->wait_until_idle();
        app.reset();
      }
      core::remove_quietly(runs);
      core::remove_quietly(theirs);
      fs::create_directories(theirs);
      fs::path data = runs / std::to_string(++run);
      fs::path root = data / "games";
      app = std::make_unique<platform::memory::MemoryApp>(data);
      auto games = games::Games::load_root(root);
      if (!games) std::abort();
      app->manage(std::make_shared<downloads::Downloads>(root, url_of(server, "dl")));
      app->manage(*games);
      app->manage(remote::Remote::create(*app, server.base(), ""));
      if (auto kept = played::Played::load(*app)) app->manage(*kept);
      bench::settle(dir);  // the runs before are on disk: no run pays for another's write-back
    };
    auto install = [&] {
      downloads::InstallRequest r{"g", "1.0", downloads::Source{game_url, game_size, game_sha}, false, {}};
      auto answered = std::make_shared<std::promise<core::Result<core::Json>>>();
      auto answer = answered->get_future();
      downloads::install(*app, std::move(r), [answered](core::Result<core::Json> a) { answered->set_value(std::move(a)); });
      auto installed = answer.get();
      if (!installed) {
        std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
        std::abort();
      }
      installed_game = runs / std::to_string(run) / "games" / "g" / "1.0";
    };
    fs::path file = theirs / "game.zip";
    // bash for the process substitution: the digest may still be running
    // while bsdtar starts.
    std::string cmd = "bash -c \"curl -s '" + game_url + "' | tee >(openssl dgst -sha256 > '" +
                      (theirs / "sha256").string() + "') > '" + file.string() + "' && bsdtar -xf '" +
                      file.string() + "' -C '" + theirs.string() + "' && rm -f '" + file.string() + "'\"";
    auto command_line = [&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
    };
    bench::Medians m = bench::alternate(rounds, before, install, command_line);
    std::printf("whole install of a %zu MiB stored package (%d files) through the queue and worker: %.3f s; "
                "curl | tee >(openssl dgst -sha256) > file, then bsdtar -xf: %.3f s; time ratio %.2f (the package "
                "served from the page cache, write-back flushed before each run; %s)\n",
                mib, kGameFiles, m.product, m.reference, m.ratio(), bench::goal_at_most(m.ratio(), 1.1).c_str());
    before();
    app.reset();
    core::remove_quietly(runs);
    core::remove_quietly(theirs);
  }

  // 2. The hashing a download does, each in a fresh process: the trailing
  // hasher behind the worker's transfer, against the same transfer unhashed
  // followed by a plain EVP loop; the check of a partial file that was
  // complete already, against the plain EVP loop alone. All hash the same
  // bytes, served or read from the page cache, in rounds of one run of
  // each; a figure's ratio is the median of its rounds' own ratios.
  {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const int cpu = last_allowed_cpu();
    const std::size_t hashed_mib = std::min<std::size_t>(mib, kHashedMib);
    fs::path hashed = served / "hashed.bin";
    fs::path written = dir / "written.part";
    write_file(hashed, random_bytes(hashed_mib << 20, 7));
    bench::settle(dir);  // no write-back while the runs read it
    std::string hashed_sha;
    if (auto hash = downloads::sha256_file(hashed)) hashed_sha = *hash;
    auto child = [&](const std::string& how, bool pinned) {
      const bool fetched = how == "trailing" || how == "written-then-evp";
      std::string cmd = "'" + self + "' --hash " + how + " '" +
                        (fetched ? url_of(server, "hashed.bin") : hashed.string()) + "' '" + written.string() + "'";
      if (pinned) cmd += " " + std::to_string(cpu);
      return [cmd, &hashed_sha]() -> double { return hashed_in_child(cmd, hashed_sha); };
    };
    auto openssl = [&](bool pinned) {
      std::string cmd = (pinned ? "taskset -c " + std::to_string(cpu) + " " : std::string()) +
                        "openssl dgst -sha256 '" + hashed.string() + "' > /dev/null";
      return [cmd]() -> double {
        return bench::seconds_of([&] {
          if (std::system(cmd.c_str()) != 0) std::abort();
        });
      };
    };
    // The file read or served from memory; the last download gone before
    // its pages are written back, so that no run pays for another's writes.
    auto warm = [&] {
      core::remove_quietly(written);
      core::remove_quietly(fs::path(written.string() + ".json"));
      bench::settle(dir);
      keep_cached(hashed);
    };
    const double size = static_cast<double>(hashed_mib);
    const int hash_rounds = bench::rounds_from_env(kHashRounds);
    for (bool pinned : {false, true}) {
      std::string where = pinned ? "pinned to CPU " + std::to_string(cpu) : "unpinned";
      enum { kTrailing, kWrittenThenEvp, kPartial, kEvp };
      Rotated runs = rotated(hash_rounds, warm,
                             {child("trailing", pinned), child("written-then-evp", pinned), child("partial", pinned),
                              child("evp", pinned)});
      const double trailing = runs.speedup(kTrailing, kWrittenThenEvp), partial = runs.speedup(kPartial, kEvp);
      std::printf("download hashing, trailing hasher behind the transfer writing %.0f MiB, fresh process, %s: "
                  "%.3f s, the transfer unhashed then a plain EVP loop (1 MiB aligned reads) %.3f s, throughput "
                  "ratio %.2f (median of %d rounds' ratios, served from the page cache; %s)\n",
                  size, where.c_str(), runs.median(kTrailing), runs.median(kWrittenThenEvp), trailing, hash_rounds,
                  bench::goal_at_least(trailing, 0.95).c_str());
      std::printf("download hashing, complete partial file checked on %.0f MiB, fresh process, %s: %.0f MiB/s, "
                  "plain EVP loop %.0f MiB/s, throughput ratio %.2f (median of %d rounds' ratios, warm cache; %s)\n",
                  size, where.c_str(), size / runs.median(kPartial), size / runs.median(kEvp), partial, hash_rounds,
                  bench::goal_at_least(partial, 0.95).c_str());
      bench::Medians o = bench::alternate_reported(rounds, warm, child("evp", pinned), openssl(pinned));
      std::printf("  extra, %s: plain EVP loop %.0f MiB/s, openssl dgst -sha256 %.0f MiB/s (8 KiB reads), "
                  "throughput ratio %.2f\n",
                  where.c_str(), size / o.product, size / o.reference, o.reference / o.product);
    }
    core::remove_quietly(written);
    fs::remove(hashed);
    fs::remove(game);
  }

  // 3. Assembly with 80% of the bytes on this computer.
  {
    const int kFiles = 100;
    const std::size_t kSize = 2 << 20;
    fs::path package = served / "p.zip";
    fs::path installed = dir / "games" / "g" / "1.0";
    int err = 0;
    zip_t* za = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::vector<std::string> contents;
    std::string manifest = R"({"id":"g","version":"2.0"})";
    auto add = [&](const std::string& name, const std::string& bytes) {
      zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
      zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    };
    contents.reserve(kFiles + 2);
    contents.push_back(manifest);
    add("zephub.manifest.json", contents.back());
    contents.push_back("<p>bench</p>");
    add("dist/index.html", contents.back());
    for (int i = 0; i < kFiles; ++i) {
      contents.push_back(random_bytes(kSize, 100 + i));
      std::string name = "dist/f" + std::to_string(i) + ".bin";
      add(name, contents.back());
      write_file(served / "files" / name, contents.back());
      if (i < kFiles * 8 / 10) write_file(installed / name, contents.back());
    }
    zip_close(za);
    write_file(served / "files" / "zephub%2Emanifest%2Ejson", manifest);
    write_file(served / "files" / "zephub.manifest.json", manifest);
    write_file(served / "files" / "dist/index.html", contents[1]);
    // The files base encodes each name; the server decodes the request path.
    auto size = fs::file_size(package);
    fs::path root = dir / "games";

    // Before each run: no version 2.0, the previous run's writes on disk, and
    // the files that the assembly reuses out of the page cache.
    auto before = [&] {
      core::remove_quietly(root / "g" / "2.0");
      core::remove_quietly(dir / "whole.part");
      bench::settle(dir);
      bench::evict(installed);
    };
    auto assemble = [&] {
      played::AssembleArgs a;
      a.played_folder = dir / "played" / "g" / "2.0";
      a.installed_folder = installed;
      a.games_root = root;
      a.id = "g";
      a.version = "2.0";
      a.package_url = url_of(server, "p.zip");
      a.package_size = size;
      a.files_base = url_of(server, "files");
      a.fetching.client = &client;
      a.fetching.cancel = std::make_shared<std::atomic<bool>>(false);
      auto r = played::assemble(a);
      if (!r) {
        std::fprintf(stderr, "assembly failed: %s\n", r.error().c_str());
        std::abort();
      }
    };
    std::optional<downloads::Source> source = downloads::Source{url_of(server, "p.zip"), size, ""};
    if (auto hash = downloads::sha256_file(package)) source->sha256 = *hash;
    auto whole = [&] {
      fs::path part = dir / "whole.part";
      downloads::Attempt fetched = fetch(client, url_of(server, "p.zip"), part);
      if (fetched.kind != downloads::Attempt::Kind::Done) std::abort();
      if (!downloads::verify_hashed(part, fetched.sha256, source)) std::abort();
      if (!games::unpack(root, "g", "2.0", part)) std::abort();
    };
    bench::Medians m = bench::alternate(rounds, before, assemble, whole);
    std::printf("assembly with 80%% on this computer (%d files, %zu MiB; the reused files evicted from the page "
                "cache): %.3f s, whole download %.3f s, time ratio %.2f (%s)\n",
                kFiles, kFiles * kSize >> 20, m.product, m.reference, m.ratio(),
                bench::goal_at_most(m.ratio(), 0.5).c_str());
  }
  fs::remove_all(dir);
  return 0;
}
