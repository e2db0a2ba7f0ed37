// Installing a game from the Hub page of the real application, and a
// download that survives the application being killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "app_harness.hpp"
#include "core/files.hpp"
#include "library/downloads/worker.hpp"
#include "support/file_bytes.hpp"
#include "support/zip_writer.hpp"

namespace e2e {
namespace {

// The tests build a zip package, serve it from the report service and let the real application
// download it from there. A page opened at start gets the package's address, size and checksum in
// its query and reports back what became of the install. One test lets the whole body through. The
// other breaks it off, kills the application during the worker's pause and starts it again over
// the same folders, with the tail of the package on offer. That second answer must replace the
// first before the restart.
const char kPath[] = "/dl/games/star/p.zip";

// Gives the same text on each call, since the resume test compares the installed file with a fresh
// call. The loop stops at the first line that reaches 400000 bytes.
std::string game_text() {
  std::string s;
  for (int i = 0; s.size() < 400000; ++i) s += "frame " + std::to_string(i) + " of the game\n";
  return s;
}

struct Package {
  std::string bytes;
  std::string sha;
};

Package make_package(const fs::path& dir) {
  fs::path file = dir / "p.zip";
  // The data file is stored, not compressed, so the package stays above 400000 bytes and a cut at
  // 150000 falls inside its body.
  test_support::Zip()
      .manifest(R"({"id":"star","version":"1.0"})")
      .file("dist/index.html", "<p>the sample game</p>")
      .file("dist/data.txt", game_text()).stored()
      .write(file);
  return {test_support::read_bytes(file), *downloads::sha256_file(file)};
}

std::string install_page(ReportService& service, const Package& p) {
  return "install.html?report=" + service.base() + "&url=" + service.base() + kPath +
         "&size=" + std::to_string(p.bytes.size()) + "&sha=" + p.sha;
}

// The application's own process (not xvfb-run's): the one whose data folder
// is `data`.
std::optional<pid_t> app_process(const fs::path& data) {
  std::string wanted = "XDG_DATA_HOME=" + data.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may have ended or belong to another user; the link then reads as an empty path,
    // which fails the name check below.
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (exe.filename() != "zephrin-desktop") continue;
    auto env = core::read_file(entry.path() / "environ");
    if (!env) continue;
    std::size_t at = 0;
    while (at < env->size()) {
      // Entries in environ end with a NUL and are compared whole, so a folder whose name merely
      // begins like `data` does not match. For "A=1\0B=2\0" the entries start at 0 and 4, and `at`
      // = 8 ends the loop.
      std::size_t end = env->find('\0', at);
      if (end == std::string::npos) end = env->size();
      if (env->compare(at, end - at, wanted) == 0) return static_cast<pid_t>(std::stoi(name));
      at = end + 1;
    }
  }
  return std::nullopt;
}

TEST(DownloadsE2e, TheHubInstallsAGameAndItLoads) {
  ReportService service;
  test_support::TempDir tmp;
  Package p = make_package(tmp.path());
  service.service().answer(kPath, test_support::Answer(200, {{"ETag", "\"v1\""}}, p.bytes));
  AppOptions options;
  options.start_path = install_page(service, p);
  options.env["ZEPHRIN_DOWNLOADS_URL"] = service.base() + "/dl";
  RunningApp app(service, options);
  auto report = service.wait("installed", 60s);
  ASSERT_TRUE(report) << app.log();
  ASSERT_EQ((*report)["outcome"]["ok"], true) << report->dump() << app.log();
  EXPECT_EQ(core::compact((*report)["outcome"]["value"]),
            R"({"id":"star","version":"1.0","path":"star","entry":"dist/index.html","achievements":null,"dir":"1.0","notes":[]})");
  EXPECT_EQ((*report)["page"], "<p>the sample game</p>");
  auto states = (*report)["states"];
  ASSERT_FALSE(states.empty());
  // Only the two ends are fixed; the states between them are left open.
  EXPECT_EQ(states.front(), "queued");
  EXPECT_EQ(states.back(), "done");
}

TEST(DownloadsE2e, ADownloadResumesAfterTheApplicationWasKilled) {
  ReportService service;
  test_support::TempDir tmp, folders;
  Package p = make_package(tmp.path());
  const std::size_t cut = 150000;
  test_support::Answer short_answer(200, {{"ETag", "\"v1\""}}, p.bytes.substr(0, cut));
  // Declares the full size but sends 150000 bytes, so the client sees a broken body and not a
  // complete, shorter file.
  short_answer.declared_length = p.bytes.size();
  service.service().answer(kPath, short_answer);

  AppOptions options;
  options.env["ZEPHRIN_DOWNLOADS_URL"] = service.base() + "/dl";
  options.env["HOME"] = (folders.path() / "home").string();
  // Both runs use these folders, which is how the second finds what the first had written.
  options.env["XDG_DATA_HOME"] = (folders.path() / "data").string();
  options.env["XDG_CACHE_HOME"] = (folders.path() / "cache").string();
  options.env["XDG_CONFIG_HOME"] = (folders.path() / "config").string();
  fs::path games;
  {
    options.start_path = install_page(service, p);
    RunningApp first(service, options);
    // The body broke off; the worker waits before its next attempt.
    ASSERT_TRUE(service.wait("waiting", 60s)) << first.log();
    auto pid = app_process(folders.path() / "data");
    ASSERT_TRUE(pid) << first.log();
    // SIGKILL cannot be caught, so no shutdown code runs and only what is already on disk can
    // serve the resume.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    for (const auto& e : fs::recursive_directory_iterator(folders.path() / "data")) {
      // Three steps up from games/star/.download/1.0.part lead to the games folder.
      if (e.path().filename() == "1.0.part") games = e.path().parent_path().parent_path().parent_path();
    }
    ASSERT_FALSE(games.empty());
    EXPECT_EQ(fs::file_size(games / "star" / ".download" / "1.0.part"), cut);
  }

  // The rest of the package, for a request that resumes where it broke off.
  test_support::Answer rest(206,
                            {{"ETag", "\"v1\""},
                             {"Content-Range", "bytes " + std::to_string(cut) + "-" +
                                                   std::to_string(p.bytes.size() - 1) + "/" +
                                                   std::to_string(p.bytes.size())}},
                            p.bytes.substr(cut));
  // The answer is already the tail. Range ends are inclusive: a package of 400500 bytes would give
  // "bytes 150000-400499/400500".
  rest.as_written = true;
  service.service().answer(kPath, rest);
  // This page is given no package address, size or checksum, so the download can go on only from
  // what the first run saved.
  options.start_path = "installed-poll.html?report=" + service.base();
  RunningApp second(service, options);
  auto report = service.wait("installed", 60s);
  ASSERT_TRUE(report) << second.log();
  EXPECT_EQ((*report)["page"], "<p>the sample game</p>") << report->dump();
  auto requests = service.service().requests();
  std::vector<test_support::Recorded> package;
  for (auto& r : requests)
    if (r.path == kPath) package.push_back(r);
  // One request that broke off and one that resumed; a restart from zero would fail the range
  // check below.
  ASSERT_EQ(package.size(), 2u);
  EXPECT_EQ(package[1].header("range"), "bytes=" + std::to_string(cut) + "-");
  // If-Range ties the resume to the same ETag, so a changed package would come whole and not as a
  // tail that does not fit.
  EXPECT_EQ(package[1].header("if-range"), "\"v1\"");
  EXPECT_EQ(test_support::read_bytes(games / "star" / "1.0" / "dist" / "data.txt"), game_text());
  // Once installed, neither the partial folder nor an entry in the download list remains.
  EXPECT_FALSE(fs::exists(games / "star" / ".download"));
  EXPECT_EQ(core::read_file(games / ".downloads.json"), "[]");
}

}  // namespace
}  // namespace e2e
