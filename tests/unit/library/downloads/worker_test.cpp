/*
 * Runs whole download jobs from request to installed version against a test HTTP service, then
 * checks the answer, the events sent, the requests the host saw and the files left on disk. The
 * fixture joins a queue, a game store, a remote and a played store in one app. A test scripts the
 * host's answers, calls install, which blocks until the job's callback has fired, and reads back
 * what happened. Hooks on the queue shorten and record waits or make a step fail, so they are set
 * before the job they should affect. The closing tests check the resume record and the hash check
 * without a queue.
 */
#include "library/downloads/worker.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "library/downloads/queue.hpp"
#include "library/games.hpp"
#include "library/played.hpp"
#include "package_host.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/file_bytes.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "support/zip_writer.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Answer;
using test_support::Zip;
using test_support::PackageHost;

// Same bytes on each call, so a test can compare an unpacked file with a fresh call. The loop
// stops once 300000 bytes are reached, which leaves room for cuts at 5000 or 70000 bytes inside
// the package.
std::string game_text() {
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) s += "frame " + std::to_string(i) + " of the sample game\n";
  return s;
}

// Members are built in this order and destroyed in reverse: service and tmp come first because
// root, app and the URLs are made from them.
struct WorkerTest : ::testing::Test {
  test_support::TestService service;
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "data" / "games";
  platform::memory::MemoryApp app{tmp.path()};
  std::shared_ptr<games::Games> games;
  std::shared_ptr<downloads::Downloads> queue;
  // Guards waits: the pacing hook fills it while a job runs, and a test may poll it from its own
  // thread at the same time.
  std::mutex waits_m;
  std::vector<int> waits;
  std::string package;
  std::string sha;

  void SetUp() override {
    games = *games::Games::load_root(root);
    queue = std::make_shared<downloads::Downloads>(root, service.base() + "/dl");
    // A nominal second lasts one millisecond here, so waits of 2, 5, 15, 60 and 60 take about 142
    // ms in all. The hook below still receives the nominal numbers.
    queue->pacing.second = 1ms;
    queue->pacing.noticed = [this](std::chrono::seconds s) {
      std::lock_guard lock(waits_m);
      waits.push_back(static_cast<int>(s.count()));
    };
    app.manage(queue);
    app.manage(games);
    app.manage(remote::Remote::create(app, service.base(), ""));
    app.manage(*played::Played::load(app));
    package = make_package("1.0");
    sha = sha_of(package);
  }
  // The pacing hook captures this and uses waits and waits_m, which are destroyed before the
  // queue. Waiting for idle keeps a running job from touching them after they are gone.
  void TearDown() override { queue->wait_until_idle(); }

  // The version is part of the file name, so several packages can lie side by side. data.txt goes
  // in as stored, which keeps the package above 300000 bytes although its text would compress
  // well.
  std::string make_package(const std::string& version) {
    fs::path file = tmp.path() / ("package-" + version + ".zip");
    Zip()
        .manifest(R"({"id":"g","version":")" + version + R"("})")
        .file("dist/index.html", "<p>sample " + version + "</p>")
        .file("dist/data.txt", game_text()).stored()
        .write(file);
    return test_support::read_bytes(file);
  }
  // The hash function takes a path, so the bytes go through a scratch file. The temporary stream
  // closes at the end of its statement, before the file is hashed. The file name is shared, so two
  // threads must not call this at once.
  std::string sha_of(const std::string& bytes) {
    fs::path f = tmp.path() / "hash-me";
    std::ofstream(f, std::ios::binary) << bytes;
    return *downloads::sha256_file(f);
  }
  std::string url() const { return service.base() + "/dl/games/g/p.zip"; }
  // Size and hash come from the good package at the time of the call. A test that wants damage
  // therefore changes what the host serves and leaves the request alone.
  downloads::InstallRequest request(bool with_source = true) {
    downloads::InstallRequest r{"g", "1.0", std::nullopt, false, {}};
    if (with_source) r.source = downloads::Source{url(), package.size(), sha};
    return r;
  }
  // Turns the callback into a blocking call. The promise sits in a shared_ptr so that the lambda
  // stays copyable and the promise lives as long as the callback. There is no timeout: a job that
  // never answers hangs the test, and tests that cancel midway run this through std::async.
  core::Result<core::Json> install(downloads::InstallRequest r) {
    auto promise = std::make_shared<std::promise<core::Result<core::Json>>>();
    auto answer = promise->get_future();
    downloads::install(app, std::move(r), [promise](core::Result<core::Json> a) { promise->set_value(std::move(a)); });
    return answer.get();
  }
  // Merges neighbouring equal states, because progress sends many events of one state:
  // downloading, downloading, verifying becomes downloading, verifying. A state that returns after
  // a different one is listed again.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      if (e.event != "game-download") continue;
      std::string s = e.payload["state"];
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // Returns a copy taken under the lock, so the caller can look at it while a job goes on adding
  // waits.
  std::vector<int> noticed() {
    std::lock_guard lock(waits_m);
    return waits;
  }
  fs::path partial() const { return root / "g" / ".download" / "1.0.part"; }
  fs::path meta() const { return root / "g" / ".download" / "1.0.json"; }
  // Sets up what an interrupted job leaves: the first n bytes and the record with the etag they
  // came under. With n equal to the package's size the file is whole; with no etag the record
  // holds null. The directory has to exist first, since a stream doesn't create it.
  void leave_partial(std::size_t n, std::optional<std::string> etag) {
    fs::create_directories(partial().parent_path());
    std::ofstream(partial(), std::ios::binary) << package.substr(0, n);
    std::ofstream(meta()) << downloads::meta_text(etag);
  }
  // Leaves out requests for other paths, such as hosted files and notes, so that counts and
  // indexes in the tests concern the package alone.
  std::vector<test_support::Recorded> package_requests() {
    std::vector<test_support::Recorded> out;
    for (auto& r : service.requests())
      if (r.path == "/dl/games/g/p.zip") out.push_back(r);
    return out;
  }
};

TEST_F(WorkerTest, DownloadsVerifiesUnpacksAndInstalls) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["version"], "1.0");
  EXPECT_EQ(answer.value()["dir"], "1.0");
  EXPECT_EQ(test_support::read_bytes(root / "g" / "1.0" / "dist" / "data.txt"), game_text());
  EXPECT_EQ(games->installed_version("g"), "1.0");
  // The work directory goes once the version is in place, so a later job finds no stale partial
  // file to resume.
  EXPECT_FALSE(fs::exists(root / "g" / ".download"));
  EXPECT_EQ(states(), (std::vector<std::string>{"queued", "downloading", "verifying", "installing", "done"}));
  auto last = app.events().back().payload;
  EXPECT_EQ(last["received"], package.size());
  EXPECT_EQ(last["total"], package.size());
}

TEST_F(WorkerTest, WithoutASourceTheHostedPackageIsFetchedAndNotVerified) {
  std::string beta = make_package("1.0+beta");
  service.answer("/api/hosted-package/g/1.0+beta", Answer(200, {}, beta));
  auto answer = install({"g", "1.0+beta", std::nullopt, false, {}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto reqs = service.requests();
  ASSERT_FALSE(reqs.empty());
  // The target is the raw request line, where the dot and the plus of 1.0+beta arrive as %2E and
  // %2B; the answer above was registered under the decoded path.
  EXPECT_EQ(reqs[0].target, "/api/hosted-package/g/1%2E0%2Bbeta");
  EXPECT_FALSE(reqs[0].header("range"));
}

TEST_F(WorkerTest, ServerErrorsAreRetriedWithGrowingWaits) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  for (int i = 0; i < 5; ++i) host.script(Answer(503, {}, "busy"));
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The fourth and fifth waits are both 60: growth stops there. After five scripted answers the
  // host serves the package itself, so the sixth request succeeds.
  EXPECT_EQ(noticed(), (std::vector<int>{2, 5, 15, 60, 60}));
  auto s = states();
  // The queue's own "downloading" sends no event: the first is "waiting".
  std::vector<std::string> expected = {"queued"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("waiting");
    expected.push_back("downloading");
  }
  for (const char* st : {"verifying", "installing", "done"}) expected.push_back(st);
  EXPECT_EQ(s, expected);
}

// Neither status is retried, and the redirect is not followed: it ends the job like an error, with
// its own status text in the message.
TEST_F(WorkerTest, StatusesThatEndTheJob) {
  for (int status : {404, 302}) {
    PackageHost host(service, "/dl/games/g/p.zip", package);
    host.script(Answer(status, {{"Location", "/elsewhere"}}, "no"));
    auto answer = install(request());
    std::string text = status == 404 ? "404 Not Found" : "302 Found";
    EXPECT_EQ(answer.error(), "The site couldn't send this game (" + text + ").");
    EXPECT_TRUE(noticed().empty());
    EXPECT_FALSE(fs::exists(root / "g" / ".download"));
    // Keeps the next round from queueing the same game while this job is still winding down.
    queue->wait_until_idle();
  }
}

// A 416 means the offset kept on disk is of no use to the host. The 1000 bytes are dropped and the
// second request carries no Range. It still counts as a failed attempt, so the first wait of 2
// comes in between.
TEST_F(WorkerTest, A416DropsThePartialFileAndStartsAgain) {
  leave_partial(1000, "\"v1\"");
  PackageHost host(service, "/dl/games/g/p.zip", package);
  host.script(Answer(416, {}, ""));
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=1000-");
  EXPECT_FALSE(reqs[1].header("range"));
  EXPECT_EQ(noticed(), (std::vector<int>{2}));
}

TEST_F(WorkerTest, AShortBodyIsResumedWithRangeAndIfRange) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  Answer cut(200, {{"ETag", "\"v1\""}}, package.substr(0, 70000));
  // Declares the whole size but sends 70000 bytes, so the client can tell that the body was cut
  // and did not simply end.
  cut.declared_length = package.size();
  host.script(cut);
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Offsets count from 0, so with 70000 bytes on disk the first missing one is number 70000.
  // If-Range carries the etag of the cut answer, which ties the rest to the same package.
  EXPECT_EQ(reqs[1].header("range"), "bytes=70000-");
  EXPECT_EQ(reqs[1].header("if-range"), "\"v1\"");
  EXPECT_EQ(noticed(), (std::vector<int>{2}));
}

// When If-Range doesn't match, the server answers with the full body instead of the missing part.
// Appending that to the 5000 kept bytes would give a file 5000 bytes too long, so writing has to
// start again at 0.
TEST_F(WorkerTest, AWholeAnswerToARangedRequestRewritesTheFile) {
  leave_partial(5000, "\"old\"");
  // The host's etag differs, so it answers 200 with the whole package.
  PackageHost host(service, "/dl/games/g/p.zip", package);
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("if-range"), "\"old\"");
  // received restarted at 0: the first progress after the queue's start is 0.
  for (const auto& e : app.events()) {
    if (e.payload["state"] == "downloading") {
      EXPECT_EQ(e.payload["received"], 0);
      break;
    }
  }
}

// Without an etag nothing ties the 5000 bytes to the package the host has now, so the job asks for
// the whole of it.
TEST_F(WorkerTest, WithoutAStoredEtagNoRangeIsAsked) {
  leave_partial(5000, std::nullopt);
  PackageHost host(service, "/dl/games/g/p.zip", package);
  ASSERT_TRUE(install(request()).ok());
  EXPECT_FALSE(package_requests()[0].header("range"));
}

// A range starting at the package's size would lie past its end. The job goes straight to the
// check, which passes here, so the host hears nothing.
TEST_F(WorkerTest, APartialFileOfTheFullSizeIsNotAskedForAgain) {
  leave_partial(package.size(), "\"v1\"");
  PackageHost host(service, "/dl/games/g/p.zip", package);
  ASSERT_TRUE(install(request()).ok());
  EXPECT_TRUE(package_requests().empty());
}

TEST_F(WorkerTest, ADamagedDownloadIsFetchedOnceMore) {
  std::string damaged = package;
  // Changes one byte but not the length, so the size matches and the hash alone shows the damage.
  damaged[damaged.size() / 2] ^= 0x55;
  PackageHost host(service, "/dl/games/g/p.zip", package);
  Answer bad(200, {{"ETag", "\"v1\""}}, damaged);
  host.script(bad);
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto reqs = package_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].header("range"));  // from scratch
  auto s = states();
  // The damaged round adds no entry: a second downloading after a verifying would make this list
  // longer.
  EXPECT_EQ(s, (std::vector<std::string>{"queued", "downloading", "verifying", "installing", "done"}));
}

TEST_F(WorkerTest, TwiceDamagedEndsTheJob) {
  std::string damaged = package;
  damaged[100] ^= 0x55;
  // The host serves the damaged bytes to each request, so the refetch fails as well. The count of
  // 2 below shows that there is no third try.
  PackageHost host(service, "/dl/games/g/p.zip", damaged);
  auto answer = install(request());
  EXPECT_EQ(answer.error(), "The download was damaged twice. Check your connection and try again.");
  EXPECT_EQ(package_requests().size(), 2u);
  EXPECT_FALSE(fs::exists(root / "g" / ".download"));
}

// A host that sends more than the package's declared size: each attempt
// ends as damaged as soon as more has come, having written no more than the
// package's size, and the second one ends the job.
TEST_F(WorkerTest, MoreThanTheDeclaredSizeIsDamage) {
  Answer endless(200, {{"ETag", "\"v1\""}});
  endless.generated_length = std::uint64_t{1} << 30;
  struct Case {
    const char* what;
    Answer answer;
  };
  const Case cases[] = {
      {"1 GiB for a package of 300 kB", endless},
      {"one byte more", Answer(200, {{"ETag", "\"v1\""}}, package + "x")},
  };
  for (const Case& c : cases) {
    service.answer("/dl/games/g/p.zip", c.answer);
    // The service keeps its record across the cases, so each case subtracts what was there before
    // it.
    std::size_t asked_before = package_requests().size();
    // The variable needs a value before the block that assigns it. A failure with a text no job
    // gives can't be mistaken for a finished install.
    core::Result<core::Json> answer = core::fail("not run");
    {
      // With file sizes capped at exactly the package's size, writing even one byte more would
      // fail as a write error, and the answer would not be the damage message. The cap is confined
      // to this block so that it covers the install call and nothing after it.
      test_support::FileSizeCap cap(package.size());
      answer = install(request());
    }
    EXPECT_EQ(answer.ok() ? "" : answer.error(), "The download was damaged twice. Check your connection and try again.")
        << c.what;
    EXPECT_EQ(package_requests().size() - asked_before, 2u) << c.what;
    EXPECT_FALSE(fs::exists(root / "g" / ".download")) << c.what;
  }
}

// A partial file that is whole already is hashed on the blocking pool, not
// on the job's own thread; a read error there fails the check like a wrong
// hash: the file is deleted and fetched once more.
TEST_F(WorkerTest, AReadErrorWhileCheckingAWholePartialFileFetchesItAgain) {
  leave_partial(package.size(), "\"v1\"");
  PackageHost host(service, "/dl/games/g/p.zip", package);
  std::mutex m;
  std::optional<std::thread::id> hashed_on, ended_on;
  // Fails whenever it is called, yet the install succeeds: the package fetched afterwards is
  // hashed while it is written and doesn't go through this hook.
  queue->hash_whole = [&](const fs::path&) -> core::Result<std::string> {
    std::lock_guard lock(m);
    hashed_on = std::this_thread::get_id();
    return core::fail(std::strerror(EIO));
  };
  // The queue's file is written last by the job's own thread, as it ends.
  queue->writer = [&](const fs::path& file, std::string_view text) {
    {
      // The inner block releases the lock before the file is written, so the mutex isn't held
      // during disk work.
      std::lock_guard lock(m);
      ended_on = std::this_thread::get_id();
    }
    return core::write_atomic(file, text);
  };
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto reqs = package_requests();
  // One request in all: the whole partial file needed none, and the failed check caused this one.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("range"));  // from scratch
  EXPECT_EQ(test_support::read_bytes(root / "g" / "1.0" / "dist" / "data.txt"), game_text());
  // The hooks write both ids from other threads, so they are read under the same mutex.
  std::lock_guard lock(m);
  ASSERT_TRUE(hashed_on && ended_on);
  EXPECT_NE(*hashed_on, *ended_on);
}

// When the check's hashing cannot run on the blocking pool, or ends with an
// exception, the job ends with that reason and the partial file, whole
// already, stays: it is not deleted and downloaded once more.
TEST_F(WorkerTest, AHashingTaskThatCannotRunEndsTheJobAndKeepsThePartialFile) {
  struct Case {
    const char* what;
    bool partial_left;  // whole already; else downloaded first
    std::string error;
  };
  const Case cases[] = {
      {"the hashing of a whole partial file throws", true, "the hasher broke"},
      {"no thread for the hashing after the download", false, std::string(core::kCannotStart)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before leaves its partial file behind on purpose. Without this the second case
    // would find a whole file and download nothing.
    fs::remove_all(root / "g");
    std::size_t asked_before = package_requests().size();
    // Clears the throwing hook of the case before, so that the queue falls back to its own
    // hashing.
    queue->hash_whole = nullptr;
    if (c.partial_left) {
      leave_partial(package.size(), "\"v1\"");
      queue->hash_whole = [](const fs::path&) -> core::Result<std::string> {
        throw std::runtime_error("the hasher broke");
      };
    }
    // The package's request leaves the blocking pool without threads.
    service.answer_all([this](const test_support::Recorded& r) {
      // Switched on when a request reaches the service, so the job has already started by then and
      // what gets refused is the work that comes after.
      core::refuse_new_tasks(true);
      Answer a(200, {{"ETag", "\"v1\""}}, r.path == "/dl/games/g/p.zip" ? package : "");
      return a;
    });
    auto answer = install(request());
    // The switch is not tied to this test's queue, so it is turned off before any check can end
    // the test early.
    core::refuse_new_tasks(false);
    EXPECT_EQ(answer.ok() ? "" : answer.error(), c.error);
    EXPECT_EQ(package_requests().size() - asked_before, c.partial_left ? 0u : 1u);
    // Compares inside EXPECT_TRUE so that a mismatch doesn't print two packages of 300 kB.
    EXPECT_TRUE(test_support::read_bytes(partial()) == package);
    EXPECT_FALSE(games->installed("g"));
    // Removes the handler, which captures this test and would otherwise answer the requests of the
    // next case.
    service.answer_all(nullptr);
  }
}

// The package is hashed as it is written, never read again just for the
// check: what was on disk before a resume is hashed from the disk. A prefix
// that differs from the package (changed while the job waited to resume, or
// left by another package under the same etag) fails the check and the
// package is fetched whole once more; one that differs twice is never
// installed.
struct BadPrefixTest : WorkerTest {
  // Well inside the package and above offset 100, so the byte that flip_byte_on_disk changes lies
  // in the prefix kept for a resume.
  static constexpr std::size_t kCut = 70000;

  // Gives one entry per package request, with an empty string where no Range was sent. A fetch, a
  // resume and a fresh start read as "", "bytes=70000-", "".
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : package_requests()) out.push_back(r.header("range").value_or(""));
    return out;
  }
  // The wrong byte is derived from the good package, not from the disk, so a second call writes
  // the same wrong byte and doesn't restore the right one.
  void flip_byte_on_disk() {
    // Opening for reading as well as writing keeps the contents; with out alone the file would be
    // emptied.
    std::fstream f(partial(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    char byte = static_cast<char>(package[100] ^ 0x55);
    f.write(&byte, 1);
  }
};

TEST_F(BadPrefixTest, AByteChangedOnDiskWhileWaitingToResume) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  Answer cut(200, {{"ETag", "\"v1\""}}, package.substr(0, kCut));
  cut.declared_length = package.size();
  host.script(cut);
  // Takes the place of the fixture's recording hook, so noticed() stays empty here. It runs
  // between the cut and the resume, when the 70000 bytes are already on disk.
  queue->pacing.noticed = [this](std::chrono::seconds) { flip_byte_on_disk(); };
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The resume completes the file to the right size, but byte 100 spoils the hash, so the third
  // request starts from nothing.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=70000-", ""}));
  EXPECT_EQ(test_support::read_bytes(root / "g" / "1.0" / "dist" / "data.txt"), game_text());
  EXPECT_EQ(states(), (std::vector<std::string>{"queued", "downloading", "waiting", "downloading", "verifying",
                                                "installing", "done"}));
}

TEST_F(BadPrefixTest, APrefixOfOtherBytesUnderTheSameEtag) {
  std::string other = make_package("1.1");
  // Creates the directory and the record with the etag; the next line replaces the empty partial
  // file with 70000 bytes of the other package.
  leave_partial(0, "\"v1\"");
  std::ofstream(partial(), std::ios::binary) << other.substr(0, kCut);
  PackageHost host(service, "/dl/games/g/p.zip", package);
  auto answer = install(request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=70000-", ""}));
  EXPECT_EQ(test_support::read_bytes(root / "g" / "1.0" / "manifest.json").find("1.1"), std::string::npos);
  EXPECT_EQ(test_support::read_bytes(root / "g" / "1.0" / "dist" / "index.html"), "<p>sample 1.0</p>");
}

TEST_F(BadPrefixTest, ChangedBeforeEachResumeIsNeverInstalled) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  for (int i = 0; i < 2; ++i) {
    Answer cut(200, {{"ETag", "\"v1\""}}, package.substr(0, kCut));
    cut.declared_length = package.size();
    // Applies to requests without a Range, so both fresh starts are cut at 70000 while the resumes
    // get the real rest.
    host.script_unranged(cut);
  }
  queue->pacing.noticed = [this](std::chrono::seconds) { flip_byte_on_disk(); };
  auto answer = install(request());
  EXPECT_EQ(answer.ok() ? "" : answer.error(),
            "The download was damaged twice. Check your connection and try again.");
  // Two full rounds of fetch and resume. Each ends with a wrong hash, and the second failure ends
  // the job.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=70000-", "", "bytes=70000-"}));
  EXPECT_FALSE(games->installed("g"));
  EXPECT_FALSE(fs::exists(root / "g" / "1.0"));
}

TEST_F(WorkerTest, UpperCaseHashMatches) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  auto r = request();
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : r.source->sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(install(r).ok());
}

TEST_F(WorkerTest, CancelDuringALongWaitEndsAtOnce) {
  queue->pacing.second = 10s;  // the first wait would last 20 s
  PackageHost host(service, "/dl/games/g/p.zip", package);
  for (int i = 0; i < 3; ++i) host.script(Answer(503, {}, "busy"));
  auto done = std::async(std::launch::async, [&] { return install(request()); });
  // Polls for up to 2.5 s (500 times 5 ms) until the wait has begun, so that the cancel lands in
  // the wait and not in the request before it.
  for (int i = 0; i < 500 && noticed().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(noticed().empty());
  auto asked = std::chrono::steady_clock::now();
  downloads::cancel(app, "g");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(done.get().error(), "cancelled");
  EXPECT_EQ(app.events().back().payload["state"], "cancelled");
}

TEST_F(WorkerTest, CancelWhileTheBodyStallsIsNoticedWithinASecond) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  Answer stall(200, {{"ETag", "\"v1\""}}, package.substr(0, 100));
  // Sends 100 bytes and then keeps the body open, so the job sits in a read that brings nothing.
  stall.stall_body = true;
  host.script(stall);
  auto done = std::async(std::launch::async, [&] { return install(request()); });
  ASSERT_TRUE(service.wait_for_requests(1));
  // The request having arrived doesn't mean the body has. The pause lets the first 100 bytes
  // through, so the cancel hits a stalled body.
  std::this_thread::sleep_for(100ms);
  auto asked = std::chrono::steady_clock::now();
  downloads::cancel(app, "g");
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  // Allows the one second within which the cancel must be noticed, plus half a second for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_EQ(done.get().error(), "cancelled");
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(WorkerTest, CancelWhileWaitingForTheHead) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  Answer slow(200, {}, package);
  // No head comes for 20 s, so the job can end in time only if the cancel breaks off that wait. No
  // extra pause is needed before cancelling.
  slow.delay = 20s;
  host.script(slow);
  auto done = std::async(std::launch::async, [&] { return install(request()); });
  ASSERT_TRUE(service.wait_for_requests(1));
  auto asked = std::chrono::steady_clock::now();
  downloads::cancel(app, "g");
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_EQ(done.get().error(), "cancelled");
}

TEST_F(WorkerTest, ReleaseNotesAreKeptWhenTheyListReleases) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  service.answer("/api/hosted-notes/g/a", Answer(200, {}, R"({"releases":[{"v":"1.0"}]})"));
  service.answer("/api/hosted-notes/g/b", Answer(200, {}, R"({"releases":[1]})"));
  service.answer("/api/hosted-notes/g/d", Answer(200, {}, R"({"releases":[2]})"));
  service.answer("/api/hosted-notes/g/empty", Answer(200, {}, R"({"releases":[]})"));
  service.answer("/api/hosted-notes/g/bad", Answer(200, {}, "not json"));
  // The body would pass as notes; the 404 alone rules it out.
  service.answer("/api/hosted-notes/g/gone", Answer(404, {}, R"({"releases":[1]})"));
  auto r = request();
  r.notes = {{"b", "/api/hosted-notes/g/b"},         {"a", "/api/hosted-notes/g/a"},
             {"", "/api/hosted-notes/g/d"},          {"empty", "/api/hosted-notes/g/empty"},
             {"bad", "/api/hosted-notes/g/bad"},     {"gone", "/api/hosted-notes/g/gone"}};
  auto answer = install(r);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Requested as b, a and the empty label, answered in sorted order. The three unusable ones are
  // left out without failing the install.
  EXPECT_EQ(answer.value()["notes"], (core::Json{"", "a", "b"}));
  fs::path notes = root / "g" / "1.0" / ".notes";
  EXPECT_EQ(test_support::read_bytes(notes / "a.json"), R"({"releases":[{"v":"1.0"}]})");
  // The empty label can't serve as a file name, so its notes are stored as default.json.
  EXPECT_TRUE(fs::exists(notes / "default.json"));
  EXPECT_FALSE(fs::exists(notes / "empty.json"));
  EXPECT_FALSE(fs::exists(notes / "bad.json"));
  EXPECT_FALSE(fs::exists(notes / "gone.json"));
}

TEST_F(WorkerTest, ARequestReadBackFromDiskCannotWriteNotesOutsideTheVersion) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  service.answer("/api/hosted-notes/g/x", Answer(200, {}, R"({"releases":[1]})"));
  downloads::Saved saved{"g", "1.0", downloads::Source{url(), package.size(), sha}, false,
                         {{"../../../escape", "/api/hosted-notes/g/x"}}};
  // Calls keep_notes directly with the saved request, so the label reaches it just as a file on
  // disk would give it. From g/1.0/.notes, three steps up lead to root, so an unchecked label
  // would create root/escape.json.
  auto labels = downloads::keep_notes(app.state<remote::Remote>()->client(), service.base(), root, saved);
  EXPECT_TRUE(labels.empty());
  EXPECT_FALSE(fs::exists(root / "escape.json"));
}

TEST_F(WorkerTest, ThePlayedStoreIsForgottenAfterAnInstall) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  auto kept = app.state<played::Played>();
  fs::path dir = *kept->version_dir("g", "0.9");
  fs::create_directories(dir);
  std::ofstream(dir / "x.js") << "x";
  ASSERT_TRUE(install(request()).ok());
  // The files belong to 0.9 and the install was 1.0, yet the parent directory is gone: the game's
  // whole store is dropped, not just the matching version.
  EXPECT_FALSE(fs::exists(dir.parent_path()));
}

TEST_F(WorkerTest, ANewVersionIsBuiltFromTheInstalledOne) {
  {
    PackageHost host(service, "/dl/games/g/p.zip", package);
    ASSERT_TRUE(install(request()).ok());
  }
  // Its data.txt equals that of 1.0, so the large file can be taken from the installed version.
  // The manifest and index.html differ and are served singly below.
  std::string two = make_package("2.0");
  PackageHost host(service, "/dl/games/g/p2.zip", two);
  service.answer("/api/hosted-files/g/2.0/zephub.manifest.json", Answer(200, {}, R"({"id":"g","version":"2.0"})"));
  service.answer("/api/hosted-files/g/2.0/dist/index.html", Answer(200, {}, "<p>sample 2.0</p>"));
  // Events of the first install are still in the list; starting from this index keeps its
  // verifying out of the count further down.
  std::size_t events_before = app.events().size();
  auto answer = install({"g", "2.0", downloads::Source{service.base() + "/dl/games/g/p2.zip", two.size(), sha_of(two)},
                         false, {}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(test_support::read_bytes(root / "g" / "2.0" / "dist" / "data.txt"), game_text());
  EXPECT_EQ(games->installed_version("g"), "2.0");
  // Only the directory was read from the package; no whole download.
  std::size_t ranged = 0;
  for (auto& r : service.requests())
    if (r.path == "/dl/games/g/p2.zip") {
      ++ranged;
      EXPECT_TRUE(r.header("range"));
    }
  // A zip keeps its directory at the end, so one ranged request is enough to learn what the new
  // version contains.
  EXPECT_EQ(ranged, 1u);
  std::vector<std::string> seen;
  auto events = app.events();
  for (std::size_t i = events_before; i < events.size(); ++i) seen.push_back(events[i].payload["state"]);
  // No package file was downloaded, so there is none to verify as a whole.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "verifying"), 0);
  EXPECT_EQ(seen.back(), "done");
}

TEST_F(WorkerTest, TooLittleOnThisComputerFallsBackToTheWholeDownload) {
  PackageHost host(service, "/dl/games/g/p.zip", package);
  service.answer("/api/hosted-files/g/1.0/zephub.manifest.json", Answer(200, {}, R"({"id":"g","version":"1.0"})"));
  auto kept = app.state<played::Played>();
  fs::path dir = *kept->version_dir("g", "1.0");
  fs::create_directories(dir);
  // Just 17 bytes of a version whose data.txt alone has over 300000, so building from local files
  // is given up.
  std::ofstream(dir / "game.html") << "<p>sample 1.0</p>";
  // The capture has to start before the job and end after its answer, because the message is
  // printed while the job runs.
  testing::internal::CaptureStderr();
  auto answer = install(request());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(err, "Couldn't build g 1.0 from what's on this computer, downloading it whole: "
                 "Too little of this version is on this computer.\n");
  // After the assembly's progress, a reset: received 0, total none.
  bool reset = false;
  for (const auto& e : app.events())
    if (e.event == "game-download" && e.payload["received"] == 0 && e.payload["total"].is_null() &&
        e.payload["state"] == "downloading")
      reset = true;
  EXPECT_TRUE(reset);
  EXPECT_TRUE(games->installed("g"));
}

// A null etag, a missing one and broken JSON all read as no etag, so a damaged record leads to a
// fresh download and not to an error. Unknown keys are ignored.
TEST(ResumeRecord, EtagsKeptAndRead) {
  EXPECT_EQ(downloads::meta_text("\"abc\""), R"({"etag":"\"abc\""})");
  EXPECT_EQ(downloads::meta_text(std::nullopt), R"({"etag":null})");
  EXPECT_EQ(downloads::meta_etag(R"({"etag":"w","x":1})"), "w");
  EXPECT_EQ(downloads::meta_etag(R"({"x":1})"), std::nullopt);
  EXPECT_EQ(downloads::meta_etag("{"), std::nullopt);
  EXPECT_EQ(downloads::meta_etag(R"({"etag":null})"), std::nullopt);
}

// The SHA-256 against known digests and OpenSSL's one-shot digest of a file
// of several 1 MiB blocks; verification by size first, then by the hash
// given in either letter case.
TEST(Verify, SizeAndSha256) {
  test_support::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(tmp.path() / name, std::ios::binary) << bytes;
    return tmp.path() / name;
  };
  // Three full blocks of 1 MiB and 7 bytes more, so that the last, short read is covered too.
  std::string big((3 << 20) + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 10));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(big.data(), big.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string big_hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 186 gives 11 and 10, written as "ba".
    big_hex += "0123456789abcdef"[digest[i] >> 4];
    big_hex += "0123456789abcdef"[digest[i] & 15];
  }
  fs::path empty = write("empty", ""), abc = write("abc", "abc"), large = write("big", big);
  EXPECT_EQ(*downloads::sha256_file(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*downloads::sha256_file(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*downloads::sha256_file(large), big_hex);
  EXPECT_EQ(downloads::sha256_file(tmp.path() / "missing").error(), std::strerror(ENOENT));

  const std::string damaged = "The download was damaged twice. Check your connection and try again.";
  std::string upper = big_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = big_hex;
  // Changes the last of the 64 digits, so a comparison that stopped early would be found out.
  other[63] = other[63] == '0' ? '1' : '0';
  struct Case {
    fs::path file;
    std::optional<downloads::Source> source;
    std::string error;  // empty: verified
  };
  // Without a source there is nothing to check, so even a missing file passes. With one, a hash of
  // 63 digits fails, and so does a size that is off by one although the hash is right.
  const Case cases[] = {
      {large, std::nullopt, ""},
      {tmp.path() / "missing", std::nullopt, ""},
      {large, downloads::Source{"u", big.size(), big_hex}, ""},
      {large, downloads::Source{"u", big.size(), upper}, ""},
      {large, downloads::Source{"u", big.size(), other}, damaged},
      {large, downloads::Source{"u", big.size(), big_hex.substr(1)}, damaged},
      {large, downloads::Source{"u", big.size() - 1, big_hex}, damaged},
      {tmp.path() / "missing", downloads::Source{"u", 0, big_hex}, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    auto digest = downloads::sha256_file(c.file);
    // A failed hash is passed on as an empty string. For the missing file the expected error is
    // still the system's own text, so the file itself is looked at before the hashes are compared.
    core::Status verified = downloads::verify_hashed(c.file, digest ? *digest : "", c.source);
    EXPECT_EQ(verified.ok() ? "" : verified.error(), c.error) << c.file << " " << (c.source ? c.source->sha256 : "");
  }
}

}  // namespace
