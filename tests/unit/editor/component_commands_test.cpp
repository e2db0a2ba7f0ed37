/*
 * Runs the component commands for status, removal and opening, and the launcher's scheme and
 * navigation rules, against a fixture with an app, a test service and an install folder. A test
 * arranges files on disk or an answer from the service, calls the command, then checks its result
 * or message together with what it left behind: files, windows or logged requests. Table tests
 * that change installs or windows build a new fixture for each case, since either would carry over
 * into the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "editor/component_commands.hpp"
#include "editor/launcher.hpp"
#include "unit/editor/component_fixture.hpp"

namespace {

using namespace component_test;
using test_support::Answer;

// The answer has more fields than the status passes on: version and size are expected in the
// result, and an unknown field mustn't make the build unreadable.
const std::string kBuild = R"({"version":"2.0.0","size":1234,"sha256":"ab","url":"/x.zip","extra":true})";

// The status succeeds in each of these cases and puts the trouble in "missing": null with a build
// on offer, "none" for a 404, and "offline" for an unreachable service, a 500 or an answer that
// can't be understood. A damaged component.json counts as nothing installed.
TEST(ComponentStatus, InstalledAndAvailableTable) {
  struct Case {
    const char* what;
    std::optional<std::string> meta;  // component.json in "current"
    std::optional<Answer> query;      // none: the service is unreachable
    std::string expected;
  };
  const Case cases[] = {
      {"nothing, offline", std::nullopt, std::nullopt, R"({"installed":null,"available":null,"missing":"offline"})"},
      {"installed, no build", meta_json("1.0.0"), Answer(404),
       R"({"installed":"1.0.0","available":null,"missing":"none"})"},
      {"installed, build", meta_json("1.0.0"), Answer(200, {}, kBuild),
       R"({"installed":"1.0.0","available":{"version":"2.0.0","size":1234},"missing":null})"},
      {"damaged component.json", std::string("{\"id\":\"kiv\""), Answer(500),
       R"({"installed":null,"available":null,"missing":"offline"})"},
      {"unreadable build", std::nullopt, Answer(200, {}, "[]"),
       R"({"installed":null,"available":null,"missing":"offline"})"},
  };
  for (const Case& c : cases) {
    // The fixture is built in place because its service address is fixed at construction: a case
    // without an answer needs one where nobody listens.
    std::optional<Fixture> f;
    if (c.query) {
      f.emplace();
      f->service.answer("/api/components/kiv", *c.query);
    } else {
      f.emplace(test_support::TestService::unreachable_base());
    }
    if (c.meta) f->install_directly(*c.meta);
    core::Json args = {{"id", "kiv"}};
    core::Result<core::Json> got = components::component_status(*f->app, dispatch::Args(args, "component_status"));
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
    EXPECT_EQ(core::compact(*got), c.expected) << c.what;
  }
}

// Queries under way at once share one request and its answer, and hold no
// thread while they wait; a query after them asks again.
TEST(ComponentStatus, QueriesAtOnceShareOneRequest) {
  Fixture f;
  Answer slow(200, {}, kBuild);
  // The delay keeps the first request open while the other 49 queries are made; with a quick
  // answer some could start after it had ended and ask again.
  slow.delay = std::chrono::milliseconds(500);
  f.service.answer("/api/components/kiv", slow);
  const std::string expected = R"({"installed":null,"available":{"version":"2.0.0","size":1234},"missing":null})";
  core::Json args = {{"id", "kiv"}};
  std::mutex m;
  std::vector<std::string> answers;
  for (int i = 0; i < 50; ++i) {
    // This form returns without waiting and hands its result to the callback, which may run on
    // another thread, hence the lock around answers.
    components::component_status(*f.app, dispatch::Args(args, "component_status"), [&](core::Result<core::Json> got) {
      std::lock_guard lock(m);
      answers.push_back(got ? core::compact(*got) : got.error());
    });
  }
  // Waits for all 50 answers, at most about ten seconds, and drops the lock before each sleep so
  // that the callbacks can get in.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(m);
      if (answers.size() == 50) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answers, std::vector<std::string>(50, expected));
  EXPECT_EQ(f.service.count("/api/components/kiv"), 1u);
  // This form waits and returns the result. The count rising from 1 to 2 shows that the shared
  // answer isn't kept once its request is over.
  core::Result<core::Json> again = components::component_status(*f.app, dispatch::Args(args, "component_status"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(f.service.count("/api/components/kiv"), 2u);
}

// Ids are matched with their case, and an unknown one is refused before the service is asked
// anything.
TEST(ComponentStatus, UnknownIdIsRefused) {
  Fixture f;
  core::Json args = {{"id", "Kiv"}};
  core::Result<core::Json> got = components::component_status(*f.app, dispatch::Args(args, "component_status"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Zephrin has no component called Kiv.");
  EXPECT_TRUE(f.service.requests().empty());
}

TEST(ComponentRemove, DeletesTheWholeRoot) {
  Fixture f;
  f.install_directly(meta_json("1.0.0"));
  // These stand beside the installed version and not inside it, so deleting just that folder would
  // leave them, and the root, behind.
  for (const char* leftover : {".old/a", ".unpacking/b", ".download.zip", "kiv.lock"}) write(f.root() / leftover, "x");
  ASSERT_TRUE(components::remove(*f.app, "kiv").ok());
  EXPECT_FALSE(fs::exists(f.root()));
  EXPECT_TRUE(fs::exists(f.root().parent_path()));
  // Nothing there: still a success.
  core::Json args = {{"id", "kiv"}};
  // The command form takes its id from the arguments and gives null on success, and a second
  // removal gives the same as one that had something to delete.
  core::Result<core::Json> again = components::component_remove(*f.app, dispatch::Args(args, "component_remove"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->is_null());
}

TEST(ComponentRemove, Refusals) {
  struct Case {
    const char* what;
    std::string id;
    // Runs after the component is installed and before the removal, to set up what stands in its
    // way.
    std::function<void(Fixture&)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown id", "kiv2", [](Fixture&) {}, "Zephrin has no component called kiv2."},
      {"launcher window", "kiv",
       [](Fixture& f) { ASSERT_TRUE(components::show_launcher(*f.app).ok()); }, "Close KIV's windows first."},
      {"being installed", "kiv", [](Fixture& f) { f.list->installing.push_back("kiv"); },
       "It's still being installed."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.install_directly(meta_json("1.0.0"));
    // An ASSERT that fails inside arrange returns from that function alone; the loop goes on and
    // the checks below still run.
    c.arrange(f);
    core::Status got = components::remove(*f.app, c.id);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
    // A refusal has to come before anything is deleted, so the installed files must still be
    // there.
    EXPECT_TRUE(fs::exists(f.current() / "component.json")) << c.what;
  }
  Fixture f;
  f.install_directly(meta_json("1.0.0"));
  // A flock lock belongs to the open file and not to the process, so the test can hold it as a
  // running KIV would and still be in the way of a removal made from this same process.
  int held = ::open((f.root() / "kiv.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The lock is released only after this call returns, so the removal has to give up at once;
  // waiting for the lock would hang the test.
  core::Status got = components::remove(*f.app, "kiv");
  ::close(held);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Quit KIV first.");
  EXPECT_TRUE(fs::exists(f.current() / "component.json"));
}

// No component.json and one that doesn't parse are treated alike: the same advice, and no window.
TEST(KivOpen, NotInstalledOrDamaged) {
  for (std::optional<std::string> meta : {std::optional<std::string>(), std::optional<std::string>("{oops")}) {
    Fixture f;
    if (meta) f.install_directly(*meta);
    core::Status got = components::open(*f.app);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Install KIV first.");
    EXPECT_TRUE(f.app->window_labels().empty());
  }
}

TEST(KivOpen, OpensThenFocusesTheLauncherWindow) {
  Fixture f;
  f.install_directly(meta_json("1.0.0"));
  core::Result<core::Json> got = components::kiv_open(*f.app, dispatch::Args(core::Json::object(), "kiv_open"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->is_null());
  std::optional<platform::memory::WindowState> w = f.app->window("kiv-launcher");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->window_spec.url, "kiv-launcher://localhost/");
  EXPECT_EQ(w->window_spec.title, "KIV");
  EXPECT_EQ(std::pair(w->window_spec.width, w->window_spec.height), std::pair(960, 560));
  EXPECT_EQ(w->window_spec.min_size, (std::pair{420, 420}));
  // The window must carry a navigation rule, or its pages could lead it anywhere.
  ASSERT_TRUE(w->window_spec.navigation);

  // Minimizing first makes the second call prove two things: it restores the window as well as
  // focusing it, and the label list below shows that it made no second one.
  ASSERT_TRUE(f.app->minimize("kiv-launcher").ok());
  ASSERT_TRUE(components::open(*f.app).ok());
  w = f.app->window("kiv-launcher");
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(f.app->window_labels(), std::vector<std::string>{"kiv-launcher"});
}

TEST(KivOpen, StartsTheComponentsOwnApplication) {
  Fixture f;
  fs::path marker = f.dir.path() / "started";
  // The second argument is spliced into the JSON as it stands, which is why it starts with a
  // comma. The app's path is taken from the installed version's folder.
  f.install_directly(meta_json("1.0.0", ",\"app\":\"app/kiv-app\""));
  write(f.current() / "app" / "kiv-app", "#!/bin/sh\necho started > '" + marker.string() + "'\n");
  fs::permissions(f.current() / "app" / "kiv-app", fs::perms::owner_all);
  ASSERT_TRUE(components::open(*f.app).ok());
  // Opening doesn't wait for the application, so the script gets up to two seconds to leave its
  // marker.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(marker), "started\n");
  // A component with its own application gets no launcher window.
  EXPECT_TRUE(f.app->window_labels().empty());
}

TEST(KivOpen, AppThatIsMissingOrOutsideStartsNothing) {
  for (const char* app : {"../outside", "app/none", "/bin/true", "a:b"}) {
    Fixture f;
    f.install_directly(meta_json("1.0.0", std::string(",\"app\":\"") + app + "\""));
    // With this file in place "../outside" names something that exists, so its refusal comes from
    // leaving the installed folder and not from a missing file.
    write(f.root() / "outside", "#!/bin/sh\n");
    core::Status got = components::open(*f.app);
    ASSERT_FALSE(got.ok()) << app;
    EXPECT_EQ(got.error(), "KIV's app is missing. Install KIV again from My Library.") << app;
    EXPECT_TRUE(f.app->window_labels().empty());
  }
}

TEST(KivOpen, AnAppThatCannotStart) {
  Fixture f;
  f.install_directly(meta_json("1.0.0", ",\"app\":\"app/not-executable\""));
  write(f.current() / "app" / "not-executable", "data");
  // The file exists inside the installed folder, so it isn't reported as missing. Without an
  // execute bit starting it fails, and the system's reason is passed on after the colon.
  fs::permissions(f.current() / "app" / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  core::Status got = components::open(*f.app);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "KIV couldn't start: Permission denied");
}

// Sends one GET through the app's scheme handling, as a page load would, and not straight to the
// handler. The handler answers through a responder, so get() waits for the response.
platform::SchemeResponse fetch(Fixture& f, const std::string& uri) {
  f.app->register_scheme("kiv-launcher", [&f](platform::SchemeRequest r, platform::SchemeResponder respond) {
    components::launcher_handle(*f.app, r, respond);
  });
  return f.app->request("kiv-launcher", {.method = "GET", .uri = uri}).get();
}

TEST(LauncherScheme, ServesTheLauncherFolder) {
  Fixture f;
  f.install_directly(meta_json("1.0.0"));
  write(f.current() / "launcher" / "app.js", "run()");
  // The percent sign is part of the file's name on disk. Its address below is answered with this
  // file, so the path is looked up as written, with no decoding to a space.
  write(f.current() / "launcher" / "a%20b.css", "b{}");
  write(f.current() / "launcher" / "sub" / "x.txt", "x");
  // This lies one level above the launcher folder, so serving it would mean that a path got out.
  write(f.current() / "secret.txt", "no");
  const std::string index = "<!doctype html><title>KIV</title>";
  struct Case {
    std::string uri;
    int status;
    std::string type;
    std::string body;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  // Extra slashes at the start are dropped, and the query and fragment are cut off before the path
  // is judged, so a ".." there does no harm. A folder isn't served, with or without its slash. The
  // last address gives its length of 37 to keep the NUL; without it the string would end at app.js
  // and be found.
  const Case cases[] = {
      {"kiv-launcher://localhost/", 200, html, index},
      {"kiv-launcher://localhost", 200, html, index},
      {"kiv-launcher://localhost///index.html", 200, html, index},
      {"kiv-launcher://localhost/index.html?x=../secret.txt#frag", 200, html, index},
      {"kiv-launcher://localhost/app.js", 200, "text/javascript; charset=utf-8", "run()"},
      {"kiv-launcher://localhost/a%20b.css", 200, "text/css; charset=utf-8", "b{}"},
      {"kiv-launcher://localhost/sub/x.txt", 200, plain, "x"},
      {"kiv-launcher://localhost/sub", 404, plain, "Not found"},
      {"kiv-launcher://localhost/sub/", 404, plain, "Not found"},
      {"kiv-launcher://localhost/../secret.txt", 404, plain, "Not found"},
      {"kiv-launcher://localhost/sub/../../secret.txt", 404, plain, "Not found"},
      {"kiv-launcher://localhost/sub\\x.txt", 404, plain, "Not found"},
      {"kiv-launcher://localhost/c:x", 404, plain, "Not found"},
      {"kiv-launcher://localhost/missing.html", 404, plain, "Not found"},
      {std::string("kiv-launcher://localhost/app.js\0.html", 37), 404, plain, "Not found"},
  };
  for (const Case& c : cases) {
    platform::SchemeResponse r = fetch(f, c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    // The headers are compared whole, on the 404 answers too, so an error page carries the same
    // content policy as a page that was found.
    platform::Headers expected = {
        {"Content-Type", c.type},
        {"Content-Security-Policy",
         "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc: "
         "http://ipc.localhost"},
        {"Cache-Control", "no-cache"}};
    EXPECT_EQ(r.headers, expected) << c.uri;
  }
}

// With no component installed there is no launcher folder to serve from, and the answer is the
// ordinary 404.
TEST(LauncherScheme, NothingInstalledIsNotFound) {
  Fixture f;
  platform::SchemeResponse r = fetch(f, "kiv-launcher://localhost/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not found");
}

// The launcher's pages have two spellings, its own scheme and an http address on
// kiv-launcher.localhost, and both are allowed. The host must match to its end: one that merely
// begins with it is refused, as is text that isn't an address.
TEST(LauncherNavigation, OwnPagesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"kiv-launcher://localhost/", true},
      {"kiv-launcher://localhost/other.html?x=1", true},
      {"about:blank", true},
      {"http://kiv-launcher.localhost/index.html", true},
      {"https://example.com/", false},
      {"http://localhost:3000/", false},
      {"http://kiv-launcher.localhost.evil.com/", false},
      {"zephrin://localhost/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(components::launcher_navigation(url), allowed) << url;
}

// Asks through the opened window, so the rule must really be attached to it. The empty list at the
// end shows that a blocked link isn't handed to the system's opener either.
TEST(LauncherNavigation, BlockedLinksOpenNothing) {
  Fixture f;
  f.install_directly(meta_json("1.0.0"));
  ASSERT_TRUE(components::open(*f.app).ok());
  EXPECT_FALSE(f.app->navigate("kiv-launcher", "https://example.com/"));
  EXPECT_TRUE(f.app->navigate("kiv-launcher", "kiv-launcher://localhost/other.html"));
  EXPECT_TRUE(f.app->opener_.urls.empty());
}

}  // namespace
