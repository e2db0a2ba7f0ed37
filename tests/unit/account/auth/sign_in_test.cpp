/*
 * Runs whole sign-ins against an in-memory application and a loopback site. A sign-in runs on its
 * own thread and hands a URL to the application's opener, which records it; the test waits for
 * that URL, reads the listener's port and the challenge from it, and then sends the browser's
 * return to that port over a raw socket. The sign-in then posts the code and verifier to the site,
 * and its future gives the outcome. Site answers must be scripted before the browser returns,
 * because a path without a script gets 404.
 */
#include "account/auth/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "account/auth/browser_return.hpp"
#include "account/auth/pkce.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Answer;

// A cookie store that records what the client hands it.
struct RecordingCookies : core::http::CookieStore {
  // Guards received, since the client may hand over cookies on the sign-in's thread while the test
  // runs on another.
  std::mutex m;
  std::vector<std::string> received;
  void set_cookies(const std::vector<std::string>& values, const std::string&) override {
    std::lock_guard lock(m);
    received.insert(received.end(), values.begin(), values.end());
  }
  // Offers no cookies, so requests made by the client carry none from this store.
  std::optional<std::string> cookies(const std::string&) override { return std::nullopt; }
};

// The test plays the browser: it talks raw HTTP to the sign-in listener.
std::string browser_request(int port, const std::string& request, bool send = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  if (send) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the listener closes the connection or the read fails, so this call blocks for as
  // long as the listener keeps the connection open.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Member order matters: app is built from the path of dir, and client from cookies, so each must
// be declared after what it uses. Destruction runs the other way round, so the site and the folder
// outlive the client and app respectively.
struct SignInTest : ::testing::Test {
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path()};
  auth::SignIns sign_ins;
  test_support::TestService site;
  std::shared_ptr<RecordingCookies> cookies = std::make_shared<RecordingCookies>();
  core::http::Client client{core::http::Settings{"Zephrin-Desktop/0.4.0", cookies}};

  // The main window starts minimized and without focus, so that a test can tell whether the
  // sign-in brought it back.
  SignInTest() {
    platform::WindowSpec main;
    main.label = "main";
    main.url = "zephrin://localhost/";
    (void)app.create_window(main);
    (void)app.minimize("main");
    (void)app.focus("other");
  }

  // An empty base stands for the fixture's own site. The waits are short so that silent
  // connections and timeouts don't hold up the tests.
  auth::SignInContext context(std::string base = {}) {
    return auth::SignInContext{app, sign_ins, base.empty() ? site.base() : base, client,
                               auth::Waits{10s, 50ms, 300ms}};
  }

  // The context is copied into the task, so the caller's may go away. A future from std::async
  // blocks in its destructor until the task ends, so a test that stops early still waits for its
  // sign-in.
  std::future<core::Status> start(auth::SignInContext c) {
    return std::async(std::launch::async, [c] { return auth::sign_in(c); });
  }

  // The opener's lock is needed because a sign-in on another thread may be adding a URL.
  std::size_t opened_count() {
    std::lock_guard lock(app.opener_.m);
    return app.opener_.urls.size();
  }

  // Waits for the n-th browser URL the application opened.
  std::string opened_url(std::size_t n = 1) {
    // Polls for up to 3000 times 10 ms, about 30 seconds, and lets go of the lock before each
    // sleep so that the sign-in can record its URL. After that the result is an empty string.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(app.opener_.m);
        if (app.opener_.urls.size() >= n) return app.opener_.urls[n - 1];
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // The listener's port and the challenge, read from the browser URL.
  std::pair<int, std::string> return_of(const std::string& browser_url) {
    auto prefix = site.base() + "/api/auth/start?return=";
    EXPECT_EQ(browser_url.rfind(prefix, 0), 0u) << browser_url;
    std::string encoded = browser_url.substr(prefix.size());
    // Letters, digits and percent signs alone are allowed, so even the hyphen in /signed-in must
    // arrive as %2D.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
              std::string::npos);
    auto url = core::Url::parse(core::percent_decode_lossy(encoded));
    EXPECT_TRUE(url);
    // EXPECT_TRUE records a failure but goes on, so this return keeps the lines below from reading
    // a URL that did not parse.
    if (!url) return {0, ""};
    EXPECT_EQ(url->host, "127.0.0.1");
    EXPECT_EQ(url->path, "/signed-in");
    EXPECT_EQ(url->query.value_or("").rfind("challenge=", 0), 0u);
    // "challenge=" has 10 characters; what follows them is the challenge itself.
    return {url->port.value_or(0), url->query.value_or("").substr(10)};
  }

  static std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
};

TEST_F(SignInTest, SuccessTradesTheCodeWithTheVerifier) {
  site.answer("/api/auth/desktop/exchange", Answer(204, {{"Set-Cookie", "sid=s3cret; Path=/; HttpOnly"}}));
  auto result = start(context());
  auto [port, challenge] = return_of(opened_url());
  EXPECT_EQ(challenge.size(), 43u);

  std::string page = browser_request(port, get("/signed-in?zephrin-signin=ok&code=abc"));
  EXPECT_EQ(page, auth::page(auth::kSignedInPage));
  auto status = result.get();
  EXPECT_TRUE(status) << status.error();

  auto exchanges = site.requests();
  // A single request also shows that nothing fetched the start URL from the site: the browser is
  // played by the test.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "POST");
  EXPECT_EQ(exchanges[0].header("Content-Type").value_or(""), "application/json");
  auto body = core::parse_strict(exchanges[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 2u);
  EXPECT_EQ(body->begin().key(), "code");
  EXPECT_EQ((*body)["code"], "abc");
  std::string verifier = (*body)["verifier"];
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(auth::challenge_of(verifier), challenge);  // the proof matches what the browser carried

  EXPECT_EQ(cookies->received, std::vector<std::string>{"sid=s3cret; Path=/; HttpOnly"});
  auto main = app.window("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // The listener is gone once the sign-in ended.
  EXPECT_EQ(browser_request(port, get("/signed-in?code=1")), "(no connection)");
}

TEST_F(SignInTest, ReturnsWithoutSuccessShowTheFailurePage) {
  // In turn: no code, a refused sign-in, no outcome, and an outcome in the wrong letter case. Each
  // one ends the sign-in without an exchange.
  for (const char* query : {"zephrin-signin=ok", "zephrin-signin=no&code=abc", "code=abc", "zephrin-signin=OK&code=1"}) {
    std::size_t opened_before = opened_count();  // before the sign-in can open its URL
    auto result = start(context());
    // URLs pile up over the rounds, so each round waits for the one after those already there: the
    // second round asks for URL 2.
    auto [port, challenge] = return_of(opened_url(opened_before + 1));
    EXPECT_EQ(browser_request(port, get(std::string("/signed-in?") + query)), auth::page(auth::kFailedPage)) << query;
    EXPECT_EQ(result.get().error(), auth::kDidNotFinish) << query;
    EXPECT_FALSE(app.window("main")->minimized);
    (void)app.minimize("main");
  }
  EXPECT_EQ(site.count("/api/auth/desktop/exchange"), 0u);
}

TEST_F(SignInTest, OtherRequestsAndSilentConnectionsAreAnswered404AndTheWaitGoesOn) {
  site.answer("/api/auth/desktop/exchange", Answer(200));
  auto result = start(context());
  auto [port, challenge] = return_of(opened_url());
  EXPECT_EQ(browser_request(port, get("/favicon.ico")), auth::kNotFound);
  EXPECT_EQ(browser_request(port, "", false), auth::kNotFound);  // says nothing until the read gives up
  // A wait of zero just looks at the state: timeout means the sign-in is still running after both
  // 404 answers.
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(app.window("main")->minimized);
  EXPECT_EQ(browser_request(port, get("/signed-in?zephrin-signin=ok&code=a+b%2Bc")), auth::page(auth::kSignedInPage));
  EXPECT_TRUE(result.get());
  auto body = core::parse_strict(site.requests().at(0).body);
  EXPECT_EQ((*body)["code"], "a b+c");
}

TEST_F(SignInTest, ExchangeOutcomes) {
  struct Case {
    int status;
    const char* error;  // null: signed in
  };
  // 299 and 302 sit on either side of the success range: any tested 2xx status signs in, and the
  // others all give the same error.
  const Case cases[] = {{200, nullptr}, {299, nullptr}, {400, auth::kExpired}, {410, auth::kExpired},
                        {302, auth::kExpired}, {500, auth::kExpired}};
  for (const auto& c : cases) {
    // Scripting the same path again replaces the previous round's answer.
    site.answer("/api/auth/desktop/exchange", Answer(c.status));
    std::size_t opened_before = opened_count();  // before the sign-in can open its URL
    auto result = start(context());
    auto [port, challenge] = return_of(opened_url(opened_before + 1));
    browser_request(port, get("/signed-in?zephrin-signin=ok&code=x"));
    auto status = result.get();
    if (c.error) {
      EXPECT_EQ(status.error(), c.error) << c.status;
    } else {
      EXPECT_TRUE(status) << c.status;
    }
  }
}

TEST_F(SignInTest, UnreachableSite) {
  // The browser is still opened and its return accepted; the unreachable site shows up when the
  // code is to be exchanged.
  auto result = start(context(test_support::TestService::unreachable_base()));
  auto url = opened_url();
  // return_of() can't be used here because it expects the fixture's site as the prefix. "?return="
  // has 8 characters, so the encoded address starts right after them.
  auto encoded = url.substr(url.find("?return=") + 8);
  auto ret = core::Url::parse(core::percent_decode_lossy(encoded));
  ASSERT_TRUE(ret);
  browser_request(*ret->port, get("/signed-in?zephrin-signin=ok&code=x"));
  EXPECT_EQ(result.get().error(), auth::kCannotReach);
}

TEST_F(SignInTest, ANewerSignInSupersedesTheWaitingOne) {
  site.answer("/api/auth/desktop/exchange", Answer(204));
  auto first = start(context());
  auto [first_port, first_challenge] = return_of(opened_url(1));
  auto second = start(context());
  auto [second_port, second_challenge] = return_of(opened_url(2));
  EXPECT_NE(first_port, second_port);
  EXPECT_NE(first_challenge, second_challenge);
  // Taken before the second browser returns: starting the newer sign-in is enough to end the older
  // one.
  EXPECT_EQ(first.get().error(), auth::kSuperseded);
  browser_request(second_port, get("/signed-in?zephrin-signin=ok&code=x"));
  EXPECT_TRUE(second.get());
  // Each sign-in raises the generation by one, so two of them leave it at 2.
  EXPECT_EQ(sign_ins.generation.load(), 2u);
}

// The browser opens for one sign-in at a time; a sign-in that a newer one
// superseded while it waited for its turn opens none.
TEST_F(SignInTest, OnlyTheNewestOfSignInsWaitingForTheBrowserOpensIt) {
  // Declared outside the locked block so that, if the assertion in it fails, the lock is released
  // before the futures' destructors wait for the sign-ins.
  std::vector<std::future<core::Status>> started;
  {
    std::lock_guard turn(sign_ins.browser_turn);  // another sign-in's browser is being opened
    for (int i = 0; i < 3; ++i) started.push_back(start(context()));
    // Waits up to about 3 seconds for all three to take a generation number while none can open
    // the browser. Releasing the lock earlier could let an older one open it.
    for (int i = 0; i < 3000 && sign_ins.generation.load() < 3; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sign_ins.generation.load(), 3u);
  }
  // The newest (whichever call that is) waits for the browser's return.
  auto [port, challenge] = return_of(opened_url(1));
  browser_request(port, get("/signed-in?zephrin-signin=no"));
  // The threads may take their numbers in any order, so it is not known which future holds the
  // newest sign-in; a multiset compares the outcomes regardless of order.
  std::multiset<std::string> outcomes;
  for (auto& one : started) outcomes.insert(one.get().error());
  EXPECT_EQ(outcomes, (std::multiset<std::string>{auth::kSuperseded, auth::kSuperseded, auth::kDidNotFinish}));
  EXPECT_EQ(opened_count(), 1u);
}

TEST_F(SignInTest, GivesUpAfterTheOverallWait) {
  auto c = context();
  // No browser ever returns here, so this shortened limit is what ends the sign-in.
  c.waits.overall = 150ms;
  auto result = start(c);
  EXPECT_EQ(result.get().error(), auth::kTookTooLong);
}

TEST_F(SignInTest, BrowserThatCannotBeOpened) {
  app.opener_.fail_with = "no default browser";
  // Called directly on the test's thread, since without a browser there is no return to play. The
  // opener's reason ends up in the message.
  EXPECT_EQ(auth::sign_in(context()).error(), "Zephrin couldn't open your browser: no default browser");
}

TEST_F(SignInTest, TheCommandKeepsTheSessionInTheKeyring) {
  app.manage(remote::Remote::create(app, site.base(), ""));
  // The command gets this instance from the application; the fixture's sign_ins is not passed to
  // it.
  app.manage(std::make_shared<auth::SignIns>());
  site.answer("/api/auth/desktop/exchange", Answer(204, {{"Set-Cookie", "sid=s3cret; Path=/; HttpOnly"}}));
  // The command reports through a callback. Waiting for that callback happens on another thread,
  // which leaves this one free to play the browser.
  auto result = std::async(std::launch::async, [this] {
    return core::wait_for<core::Result<core::Json>>([this](dispatch::Answer done) {
      auth::sign_in_command(app, dispatch::Args(core::Json::object(), "sign_in"), std::move(done));
    });
  });
  auto [port, challenge] = return_of(opened_url());
  browser_request(port, get("/signed-in?zephrin-signin=ok&code=abc"));
  auto answer = result.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, core::Json(nullptr));
  std::lock_guard lock(app.keychain_->m);
  auto key = std::make_pair(app.config().identifier, std::string("session"));
  // Just the cookie's name and value are kept: "sid=s3cret; Path=/; HttpOnly" is stored as a JSON
  // object with sid alone, without the attributes.
  EXPECT_EQ(app.keychain_->items[key], R"({"sid":"s3cret"})");
  app.manage(std::shared_ptr<remote::Remote>());  // its kept-alive connections end before the site stops
}

}  // namespace
