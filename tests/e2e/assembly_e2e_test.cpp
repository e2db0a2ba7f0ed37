// Installing a version built from the one that is installed: packages that
// name one file twice (the same name, or "dist/./a.bin" beside "dist/a.bin")
// never write into the installed version's files, symbolic links in the
// installed version are not carried over, and the version built is the one
// unpacking the package gives.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "app_harness.hpp"
#include "core/files.hpp"
#include "library/unpack.hpp"
#include "support/file_bytes.hpp"
#include "support/zip_writer.hpp"

namespace e2e {
namespace {

using test_support::Answer;
using test_support::Recorded;
using test_support::file_tree;

// The site: the sources of the page's steps, packages (some of which answer
// ranges only: a whole download of one fails with 404) and single files of
// each version.
class Site {
 public:
  explicit Site(ReportService& service) {
    service.service().answer_all([s = state_](const Recorded& r) { return s->serve(r); });
  }
  void step(int n, const core::Json& source) { put("/step-" + std::to_string(n), core::compact(source)); }
  void package(const std::string& path, std::string bytes, bool whole) {
    std::lock_guard lock(state_->m);
    state_->packages[path] = {std::move(bytes), whole};
  }
  void file(const std::string& version, const std::string& name, std::string bytes) {
    put("/api/hosted-files/star/" + version + "/" + name, std::move(bytes));
  }

 private:
  struct State {
    std::mutex m;
    std::map<std::string, std::pair<std::string, bool>> packages;  // bytes, sent whole
    std::map<std::string, std::string> paths;
    Answer serve(const Recorded& r) {
      std::lock_guard lock(m);
      if (r.path == "/report") return Answer(204, kCors);
      if (auto it = paths.find(r.path); it != paths.end()) return Answer(200, kCors, it->second);
      auto it = packages.find(r.path);
      auto range = r.header("range");
      if (it == packages.end()) return Answer(404, kCors, "not found");
      const auto& [bytes, whole] = it->second;
      if (!range && whole) return Answer(200, {}, bytes);
      if (!range || range->rfind("bytes=", 0) != 0) return Answer(404, kCors, "not found");
      std::size_t dash = range->find('-');
      std::size_t from = std::stoull(range->substr(6, dash - 6)), to = std::stoull(range->substr(dash + 1)) + 1;
      Answer a(206,
               {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                      std::to_string(bytes.size())}},
               bytes.substr(from, to - from));
      a.as_written = true;
      return a;
    }
  };
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(state_->m);
    state_->paths[path] = std::move(bytes);
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Hard links to every file under `from`, in a tree of the same shape under
// `to`: what a process that runs the version sees of it.
void link_files(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    fs::path there = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(there);
    } else {
      fs::create_hard_link(e.path(), there);
    }
  }
}

const std::string kX(40'000, 'X'), kY(3'000, 'Y'), kZ(100'000, 'Z');

struct Step {
  std::string version;
  // The package's files after its manifest and index page, in order.
  std::vector<std::pair<std::string, std::string>> files;
  // Single files the site serves (the others answer 404).
  std::vector<std::pair<std::string, std::string>> served;
  bool installs = true;
};

TEST(AssemblyE2e, APackageThatNamesAFileTwiceLeavesTheInstalledVersionAsItWas) {
  ReportService service;
  Site site(service);
  test_support::TempDir tmp;
  const std::string index = "<p>star</p>";
  const Step steps[] = {
      // Downloaded whole: nothing is installed yet.
      {"1.0", {{"dist/b.bin", kZ}, {"dist/a.bin", kX}}, {}},
      // dist/a.bin is the installed one's; the later name of the same file
      // holds other bytes.
      {"2.0", {{"dist/b.bin", kZ}, {"dist/a.bin", kX}, {"dist/./a.bin", kY}}, {{"dist/./a.bin", kY}}},
      // The same name twice: the installed bytes first, others after.
      {"3.0", {{"dist/b.bin", kZ}, {"dist/a.bin", kY}, {"dist/a.bin", kX}}, {{"dist/a.bin", kX}}},
      // The site has no dist/z.bin, and a whole download fails: the install
      // fails after dist//a.bin was fetched.
      {"4.0", {{"dist/b.bin", kZ}, {"dist/a.bin", kX}, {"dist//a.bin", kY}, {"dist/z.bin", "zz"}}, {{"dist//a.bin", kY}}, false},
  };

  AppOptions options;
  options.start_path = "install-steps.html?report=" + service.base();
  options.env["ZEPHRIN_DOWNLOADS_URL"] = service.base() + "/dl";
  RunningApp app(service, options);
  fs::path games = app.home() / ".local/share" / ZEPHRIN_IDENTIFIER / "games";

  for (std::size_t n = 0; n < std::size(steps); ++n) {
    const Step& step = steps[n];
    SCOPED_TRACE(step.version);
    std::string manifest = R"({"id":"star","version":")" + step.version + R"("})";
    test_support::RawZip zip;
    zip.add_stored("zephub.manifest.json", manifest).add_stored("dist/index.html", index);
    for (const auto& [name, bytes] : step.files) zip.add_stored(name, bytes);
    std::string bytes = zip.bytes();
    fs::path file = tmp.path() / (step.version + ".zip");
    zip.write(file);
    const std::string path = "/dl/games/star/" + step.version + ".zip";
    site.package(path, bytes, n == 0);
    site.file(step.version, "zephub.manifest.json", manifest);
    for (const auto& [name, served] : step.served) site.file(step.version, name, served);

    // The installed version's files, as a process that runs them holds them.
    std::optional<fs::path> before;
    std::map<std::string, std::string> was;
    if (n > 0) {
      before = games / "star" / steps[n - 1].version;
      was = file_tree(*before);
      link_files(*before, tmp.path() / ("held-" + steps[n - 1].version));
    }

    site.step(static_cast<int>(n + 1), {{"version", step.version},
                                        {"url", service.base() + path},
                                        {"size", bytes.size()},
                                        {"sha256", test_support::sha256_hex(bytes)}});
    auto outcome = service.wait("installed-" + std::to_string(n + 1), 30s);
    ASSERT_TRUE(outcome) << app.log();
    ASSERT_EQ((*outcome)["ok"], step.installs) << outcome->dump() << app.log();

    if (before) {
      EXPECT_EQ(file_tree(tmp.path() / ("held-" + steps[n - 1].version)), was);
    }
    if (step.installs) {
      // Built from the installed version when there was one: the package
      // was never fetched whole.
      if (n > 0) {
        EXPECT_EQ(service.service().count(path), 1u) << "one range, the package's end";
      }
      ASSERT_TRUE(games::unpack(tmp.path() / "unpacked", "star", step.version, file));
      EXPECT_EQ(file_tree(games / "star" / step.version), file_tree(tmp.path() / "unpacked" / "star" / step.version));
    } else {
      EXPECT_NE(app.log().find("Couldn't build star 4.0 from what's on this computer, downloading it whole: "
                               "The site answered 404 Not Found."),
                std::string::npos)
          << app.log();
      EXPECT_EQ((*outcome)["error"], "The site couldn't send this game (404 Not Found).");
      EXPECT_EQ(file_tree(*before), was);
      EXPECT_FALSE(fs::exists(games / "star" / step.version));
      EXPECT_FALSE(fs::exists(games / "star" / ".unpacking"));
    }
  }
}

// What each name under `folder` is, links not followed.
std::map<std::string, std::string> kinds(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string name = e.path().lexically_relative(folder).string();
    out[name] = e.is_symlink() ? "link" : e.is_directory() ? "folder" : e.is_regular_file() ? "file" : "other";
  }
  return out;
}

// Files of the installed version that a de-duplicating tool replaced by
// symbolic links, to another file of the version or to one outside the game
// folder, are not carried over: the new version holds regular files with
// the package's bytes, and stays whole once the old version is gone.
TEST(AssemblyE2e, LinksInTheInstalledVersionAreNotCarriedOver) {
  ReportService service;
  Site site(service);
  test_support::TempDir tmp;
  const std::string index = "<p>star</p>";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"dist/a.bin", kX}, {"dist/b.bin", kY}, {"dist/c.bin", kX}, {"dist/d.bin", kZ}};

  AppOptions options;
  options.start_path = "install-steps.html?report=" + service.base();
  options.env["ZEPHRIN_DOWNLOADS_URL"] = service.base() + "/dl";
  RunningApp app(service, options);
  fs::path games = app.home() / ".local/share" / ZEPHRIN_IDENTIFIER / "games";
  fs::path outside = tmp.path() / "outside.bin";
  test_support::write_bytes(outside, kY);

  for (const std::string version : {"1.0", "2.0"}) {
    SCOPED_TRACE(version);
    int n = version == "1.0" ? 1 : 2;
    std::string manifest = R"({"id":"star","version":")" + version + R"("})";
    test_support::RawZip zip;
    zip.add_stored("zephub.manifest.json", manifest).add_stored("dist/index.html", index);
    for (const auto& [name, bytes] : files) zip.add_stored(name, bytes);
    std::string bytes = zip.bytes();
    fs::path file = tmp.path() / (version + ".zip");
    zip.write(file);
    const std::string path = "/dl/games/star/" + version + ".zip";
    site.package(path, bytes, n == 1);
    site.file(version, "zephub.manifest.json", manifest);
    for (const auto& [name, served] : files) site.file(version, name, served);
    if (n == 2) {
      // What the tool leaves: a.bin a link to c.bin, its twin, and b.bin a
      // link to a file of the same bytes elsewhere.
      fs::path old_dist = games / "star" / "1.0" / "dist";
      fs::remove(old_dist / "a.bin");
      fs::create_symlink(old_dist / "c.bin", old_dist / "a.bin");
      fs::remove(old_dist / "b.bin");
      fs::create_symlink(outside, old_dist / "b.bin");
    }

    site.step(n, {{"version", version},
                  {"url", service.base() + path},
                  {"size", bytes.size()},
                  {"sha256", test_support::sha256_hex(bytes)}});
    auto outcome = service.wait("installed-" + std::to_string(n), 30s);
    ASSERT_TRUE(outcome) << app.log();
    ASSERT_EQ((*outcome)["ok"], true) << outcome->dump() << app.log();
    if (n == 1) continue;

    // Built from the installed version: the package was never fetched whole.
    EXPECT_EQ(service.service().count(path), 1u) << "one range, the package's end";
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    ASSERT_TRUE(games::unpack(tmp.path() / "unpacked", "star", version, file));
    fs::path unpacked = tmp.path() / "unpacked" / "star" / version;
    fs::path built = games / "star" / version;
    EXPECT_EQ(kinds(built), kinds(unpacked));
    EXPECT_EQ(file_tree(built), file_tree(unpacked));
    fs::remove_all(games / "star" / "1.0");
    fs::remove(outside);
    EXPECT_EQ(kinds(built), kinds(unpacked));
    EXPECT_EQ(file_tree(built), file_tree(unpacked));
  }
}

}  // namespace
}  // namespace e2e
