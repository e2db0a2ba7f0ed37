/*
 * Runs whole installs against the loopback service and checks the answer, the progress events, the
 * requests made and the files left behind. An install queries the build, downloads it to
 * .download.zip, compares the digest and unpacks into `current`; the failure tests stop it at one
 * of these steps or before the first. What remains depends on the step: a failed query or download
 * status leaves no component folder, a wrong digest or package removes the download, and a body
 * cut short keeps it. Installs share the `installing` list, which refuses a second one while the
 * first runs. Progress timing follows a clock passed in by the test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "editor/component_install.hpp"
#include "unit/editor/component_fixture.hpp"

namespace {

using namespace component_test;
using namespace std::chrono_literals;
using test_support::Answer;

constexpr const char* kCantReach = "Zephrin can't reach the site. Check your connection and try again.";

// A clock that moves only by `step` on every reading.
struct SteppingClock {
  // The count is shared by pointer, so copies of the clock function go on from the same time and
  // stay valid after this object is gone.
  std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
  long long step = 0;
  components::Clock clock() const {
    return [ms = ms, step = step] {
      // `fetch_add` returns the value before the addition, so `step` is added once more: with a
      // step of 150 the readings are 150, 300, 450, and with 0 they stay at 0.
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->fetch_add(step) + step));
    };
  }
};

// Keeps the payloads in the order the application lists them, and expects each of these events to
// have no target, so tests that compare payloads check that too.
std::vector<core::Json> progress_events(platform::memory::MemoryApp& app) {
  std::vector<core::Json> out;
  for (const auto& e : app.events()) {
    if (e.event == "component-download") {
      EXPECT_FALSE(e.target.has_value());
      out.push_back(e.payload);
    }
  }
  return out;
}

// Gives the whole payload, so an extra or missing key fails the comparison. For example,
// `progress(40, 100)` is {"id":"kiv","received":40,"total":100}.
core::Json progress(std::uint64_t received, std::uint64_t total) {
  return core::Json::parse(R"({"id":"kiv","received":)" + std::to_string(received) + R"(,"total":)" +
                           std::to_string(total) + "}");
}

TEST(ComponentInstall, InstallsTheNewestBuildWithOneFinalEvent) {
  Fixture f;
  std::string package = kiv_package("1.2.0").bytes();
  f.publish("1.2.0", package);
  SteppingClock frozen;  // no time passes: only the final event goes out
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv", frozen.clock());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "1.2.0");
  // Comparing the whole vector pins the number of events as well as their content.
  EXPECT_EQ(progress_events(*f.app), std::vector<core::Json>{progress(package.size(), package.size())});
  EXPECT_TRUE(fs::is_regular_file(f.current() / "launcher" / "index.html"));
  EXPECT_FALSE(fs::exists(f.root() / ".download.zip"));
  EXPECT_FALSE(fs::exists(f.root() / ".unpacking"));
  auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The query states plugin level 2, the highest that unpacking accepts; a package that asks for 3
  // is refused.
  EXPECT_EQ(requests[0].target, std::string("/api/components/kiv?target=") + kTriple + "&plugin=2");
  EXPECT_EQ(requests[1].target, "/files/kiv.zip");
  EXPECT_EQ(requests[1].header("User-Agent"), "Zephrin-Desktop/0.4.0");
  ASSERT_TRUE(components::installed(*f.app, "kiv").has_value());
  EXPECT_EQ(components::installed(*f.app, "kiv")->version, "1.2.0");
  EXPECT_TRUE(f.list->installing.empty());
}

TEST(ComponentInstall, TheCommandAnswersTheVersionAsJson) {
  Fixture f;
  f.publish("3.0.0", kiv_package("3.0.0").bytes());
  core::Json args = {{"id", "kiv"}};
  // Only the application and the arguments are passed, so the command has to reach the loopback
  // service through the `Remote` the application manages.
  core::Result<core::Json> got = components::component_install(*f.app, dispatch::Args(args, "component_install"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, core::Json("3.0.0"));
}

TEST(ComponentInstall, BuildQueryFailures) {
  struct Case {
    const char* what;
    std::optional<Answer> query;  // none: the service is unreachable
    std::string expected;
  };
  // Only a 404 means that no build exists. A server error, a negative size, a missing sha256 and a
  // failed connection all give the same message about the site.
  const Case cases[] = {
      {"no build", Answer(404), "There's no build of it for this computer yet."},
      {"server error", Answer(500), kCantReach},
      {"not a build", Answer(200, {}, R"({"version":"1.0.0","size":-1,"sha256":"x","url":"/y"})"), kCantReach},
      {"build missing a key", Answer(200, {}, R"({"version":"1.0.0","size":1,"url":"/y"})"), kCantReach},
      {"offline", std::nullopt, kCantReach},
  };
  for (const Case& c : cases) {
    // Optional because the base address is fixed in the constructor and depends on the case.
    std::optional<Fixture> f;
    if (c.query) {
      f.emplace();
      f->service.answer("/api/components/kiv", *c.query);
    } else {
      f.emplace(test_support::TestService::unreachable_base());
    }
    core::Result<std::string> got = components::install_command(*f->app, f->svc(), "kiv");
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
    // The component folder must not be created before the query has given a usable build.
    EXPECT_FALSE(fs::exists(f->root())) << c.what;
    EXPECT_TRUE(progress_events(*f->app).empty()) << c.what;
  }
}

TEST(ComponentInstall, DownloadStatusOutsideSuccess) {
  struct Case {
    Answer download;
    std::string expected;
  };
  // A redirect counts as a failure like the other statuses; its Location is not followed.
  const Case cases[] = {
      {Answer(404, {}, "gone"), "The site couldn't send it (404 Not Found)."},
      {Answer(302, {{"Location", "/elsewhere.zip"}}), "The site couldn't send it (302 Found)."},
      {Answer(503), "The site couldn't send it (503 Service Unavailable)."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.publish("1.0.0", kiv_package("1.0.0").bytes());
    // Replaces only the download answer. The build query still succeeds, so the status of the
    // second request is what fails the install.
    f.service.answer("/files/kiv.zip", c.download);
    core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_FALSE(fs::exists(f.root()));
    EXPECT_EQ(f.service.count("/elsewhere.zip"), 0u);
  }
}

TEST(ComponentInstall, UpperCaseDigestNeverMatches) {
  Fixture f;
  f.publish("1.0.0", kiv_package("1.0.0").bytes());
  // A working 1.0.0 comes first, so the test can show that a failed update leaves it installed.
  ASSERT_TRUE(components::install_command(*f.app, f.svc(), "kiv").ok());
  std::string package = kiv_package("2.0.0").bytes();
  std::string upper = sha256_hex(package);
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The bytes are intact and only the letter case of the digest differs, so this passes only while
  // digests are compared as exact text.
  f.publish("2.0.0", package, upper);
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "The download was damaged. Try again.");
  EXPECT_FALSE(fs::exists(f.root() / ".download.zip"));
  EXPECT_EQ(components::installed(*f.app, "kiv")->version, "1.0.0");
}

TEST(ComponentInstall, DamagedArchiveWithTheRightDigest) {
  Fixture f;
  // `publish` computes the digest from these very bytes, so the digest check passes and the error
  // has to come from reading the archive.
  f.publish("1.0.0", "PK\x03\x04 not an archive at all");
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "The download isn't a valid component.");
  EXPECT_FALSE(fs::exists(f.root() / ".download.zip"));
  EXPECT_FALSE(fs::exists(f.current()));
}

TEST(ComponentInstall, PackageRefusalsComeThroughAndRemoveTheDownload) {
  struct Case {
    std::string package;
    std::string expected;
  };
  Zip no_runtime;
  no_runtime.file("component.json", meta_json("1.0.0")).file("launcher/index.html", "x");
  // The first package has two "target" keys, one from `meta_json` and one from the extra text. Its
  // message ends in the parser's own words, so an empty `expected` stands for a check of the
  // beginning only.
  const Case cases[] = {
      {kiv_package("1.0.0", ",\"target\":\"x\"").bytes(), ""},  // repeated key
      {kiv_package("1.0.0", ",\"plugin\":3").bytes(),
       "kiv 1.0.0 needs a newer Zephrin. Update Zephrin, then install it again."},
      {no_runtime.bytes(), "The component is missing its runtime or launcher."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.publish("1.0.0", c.package);
    core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
    ASSERT_FALSE(got.ok());
    if (c.expected.empty()) {
      EXPECT_TRUE(got.error().starts_with("Its component.json can't be read: ")) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.expected);
    }
    EXPECT_FALSE(fs::exists(f.root() / ".download.zip"));
    EXPECT_FALSE(fs::exists(f.current()));
  }
}

TEST(ComponentInstall, BodyCutShortKeepsThePartialDownload) {
  Fixture f;
  std::string package = kiv_package("1.0.0").bytes();
  f.publish("1.0.0", package);
  Answer cut(200, {}, package.substr(0, 40));
  // Announces the full length while the body has just 40 bytes, so the client can tell that the
  // transfer ended early.
  cut.declared_length = package.size();
  f.service.answer("/files/kiv.zip", cut);
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "The download stopped. Check your connection and try again.");
  EXPECT_EQ(read(f.root() / ".download.zip"), package.substr(0, 40));
  // The entry must go on failure too, or the next try would be refused as already being installed.
  EXPECT_TRUE(f.list->installing.empty());
}

TEST(ComponentInstall, BuildUrlResolvesAgainstTheBase) {
  // All three spellings have to lead to the same file: a path from the root, a relative path and a
  // full URL.
  for (std::string url : {std::string("/files/kiv.zip"), std::string("files/kiv.zip"), std::string("ABSOLUTE")}) {
    Fixture f;
    std::string package = kiv_package("1.0.0").bytes();
    f.publish("1.0.0", package);
    // The service's address is known only once the fixture exists, so the full URL is filled in
    // here.
    if (url == "ABSOLUTE") url = f.service.base() + "/files/kiv.zip";
    core::Json build = {{"version", "1.0.0"}, {"size", package.size()}, {"sha256", sha256_hex(package)}, {"url", url}};
    f.service.answer("/api/components/kiv", Answer(200, {}, build.dump()));
    core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
    EXPECT_TRUE(got.ok()) << url << ": " << got.error();
  }
}

TEST(ComponentInstall, BuildUrlThatDoesNotParse) {
  Fixture f;
  // The bracket around the IPv6 host is never closed, which makes the URL invalid.
  f.service.answer("/api/components/kiv",
                   Answer(200, {}, R"({"version":"1.0.0","size":1,"sha256":"00","url":"http://[::1/kiv.zip"})"));
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("http://[::1/kiv.zip"), std::string::npos) << got.error();
  EXPECT_FALSE(fs::exists(f.root()));
  // One request is the build query; no download was tried.
  EXPECT_EQ(f.service.requests().size(), 1u);
}

// A download without Content-Length, sent in pieces with pauses between.
TEST(ComponentInstall, WithoutContentLengthTheBuildSizeIsTheTotalUntilTheEnd) {
  // Declared before the server because its handlers hold a reference to it and run on another
  // thread.
  std::string package = kiv_package("1.0.0").bytes();
  httplib::Server slow;
  slow.Get("/files/kiv.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [&](std::size_t offset, httplib::DataSink& sink) {
      // The provider is called again with a growing offset until it reports the end. A body of 250
      // bytes would go out as 100, 100 and 50, followed by the call that finishes it.
      if (offset >= package.size()) {
        sink.done();
        return true;
      }
      // The pause keeps the pieces apart, so the client doesn't receive them all in one read.
      std::this_thread::sleep_for(15ms);
      sink.write(package.data() + offset, std::min<std::size_t>(package.size() - offset, 100));
      return true;
    });
  });
  // One request per connection, so no idle connection is kept open when the server is stopped.
  slow.set_keep_alive_max_count(1);
  // Binding comes before the thread starts, because the build's URL below needs the port.
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { slow.listen_after_bind(); });

  Fixture f;
  // Differs from the real size on purpose. The install still succeeds, so the announced size
  // serves as a progress total and not as a check of the download.
  const std::uint64_t announced = 99999;
  core::Json build = {{"version", "1.0.0"},
                      {"size", announced},
                      {"sha256", sha256_hex(package)},
                      {"url", "http://127.0.0.1:" + std::to_string(port) + "/files/kiv.zip"}};
  f.service.answer("/api/components/kiv", Answer(200, {}, build.dump()));
  SteppingClock clock{.step = 151};  // every piece is more than 150 ms after the last
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv", clock.clock());
  // Stop and join come before the first ASSERT: a failed one returns from the test, and destroying
  // a thread that is still joinable ends the whole process.
  slow.stop();
  serving.join();
  ASSERT_TRUE(got.ok()) << got.error();

  std::vector<core::Json> events = progress_events(*f.app);
  // At least two events on the way plus the final one.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t last = 0;
  // Leaves out the last event, whose total is the real size instead of the announced 99999.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], announced);
    EXPECT_GT(events[i]["received"].get<std::uint64_t>(), last);
    last = events[i]["received"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back(), progress(package.size(), package.size()));
}

TEST(ComponentInstall, ExactlyOneHundredFiftyMsIsNotEnoughForAnEvent) {
  // A small body arrives in one piece, read exactly 150 ms after the head.
  std::string package = kiv_package("1.0.0").bytes();
  Fixture f;
  f.publish("1.0.0", package);
  // Successive readings differ by exactly 150, for example 300 - 150, and the interval has to be
  // exceeded. The step of 151 in the test above is the smallest that sends an event.
  SteppingClock clock{.step = 150};
  ASSERT_TRUE(components::install_command(*f.app, f.svc(), "kiv", clock.clock()).ok());
  EXPECT_EQ(progress_events(*f.app), std::vector<core::Json>{progress(package.size(), package.size())});
}

TEST(ComponentInstall, RefusedBeforeAnythingHappens) {
  struct Case {
    const char* what;
    std::string id;
    std::function<void(Fixture&)> arrange;
    std::string expected;
  };
  // Ids are matched with their case, so KIV is unknown although kiv exists. The launcher's window
  // and a game window both count as KIV's windows.
  const Case cases[] = {
      {"unknown id", "KIV", [](Fixture&) {}, "Zephrin has no component called KIV."},
      {"launcher window", "kiv",
       [](Fixture& f) { ASSERT_TRUE(f.app->create_window({.label = "kiv-launcher", .url = "kiv-launcher://localhost/"}).ok()); },
       "Close KIV's windows first."},
      {"editor window", "kiv",
       [](Fixture& f) { ASSERT_TRUE(f.app->create_window({.label = "game-f1e9e0b91720f74f", .url = "http://127.0.0.1:1/"}).ok()); },
       "Close KIV's windows first."},
      {"being installed", "kiv", [](Fixture& f) { f.list->installing.push_back("kiv"); },
       "It's already being installed."},
  };
  for (const Case& c : cases) {
    Fixture f;
    // A good build is available in each case, so only what `arrange` sets up can stop the install.
    f.publish("1.0.0", kiv_package("1.0.0").bytes());
    // A failed ASSERT inside `arrange` returns from that function only; the checks below still
    // run.
    c.arrange(f);
    core::Result<std::string> got = components::install_command(*f.app, f.svc(), c.id);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
    // No request at all shows that the refusal comes before the build query.
    EXPECT_TRUE(f.service.requests().empty()) << c.what;
    EXPECT_FALSE(fs::exists(f.current())) << c.what;
  }
}

TEST(ComponentInstall, EditorHoldingItsLockRefusesUntilReleased) {
  Fixture f;
  f.publish("1.0.0", kiv_package("1.0.0").bytes());
  // `open` with O_CREAT creates the file but not its folder.
  fs::create_directories(f.root());
  int held = ::open((f.root() / "kiv.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file, not to the process, so a second `open` of the same path
  // conflicts with it even here. That lets the test play the editor.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(components::in_use(*f.app), std::optional<std::string>("Quit KIV first."));
  core::Result<std::string> got = components::install_command(*f.app, f.svc(), "kiv");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Quit KIV first.");
  ::flock(held, LOCK_UN);
  // The file still exists at this point: the lock marks KIV as running, not the file's presence.
  EXPECT_EQ(components::in_use(*f.app), std::nullopt);
  // The test itself never keeps the lock: a later editor can take it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ::close(held);
  // Closing the only descriptor released the lock that was taken again above.
  EXPECT_TRUE(components::install_command(*f.app, f.svc(), "kiv").ok());
}

TEST(ComponentInstall, TheLockTestNeverCreatesTheFile) {
  Fixture f;
  // A missing lock file means that nothing is running, and asking must not leave a file or folder
  // behind.
  EXPECT_EQ(components::in_use(*f.app), std::nullopt);
  EXPECT_FALSE(fs::exists(f.root() / "kiv.lock"));
  EXPECT_FALSE(fs::exists(f.root()));
}

TEST(ComponentInstall, SecondInstallWhileOneRuns) {
  Fixture f;
  std::string package = kiv_package("1.0.0").bytes();
  f.publish("1.0.0", package);
  Answer late(200, {}, package);
  // Keeps the first install busy long enough for the second to meet it.
  late.delay = 400ms;
  f.service.answer("/files/kiv.zip", late);
  // `std::launch::async` is required: a deferred call would start only at `get()`, and the wait
  // below would never see its requests. The future is declared after the fixture and waits in its
  // destructor, so an early return doesn't pull the fixture from under the running install.
  auto first = std::async(std::launch::async, [&] { return components::install_command(*f.app, f.svc(), "kiv"); });
  // Two requests are the build query and the download, so the first install is already in
  // `installing`.
  ASSERT_TRUE(f.service.wait_for_requests(2));  // the first is downloading
  core::Result<std::string> second = components::install_command(*f.app, f.svc(), "kiv");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "It's already being installed.");
  // The first install has to finish before the list is checked, since its entry stays there while
  // it runs.
  core::Result<std::string> done = first.get();
  EXPECT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(f.list->installing.empty());
  EXPECT_EQ(f.service.count("/files/kiv.zip"), 1u);
}

}  // namespace
