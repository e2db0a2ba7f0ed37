/*
 * These tests drive a cookie jar that serves a fixed set of origins and mirrors its content to the
 * keychain as one JSON object. The fixture's in-memory keychain is shared with each jar it loads,
 * so a test seeds or disables it before load(), feeds Set-Cookie headers in, then compares the
 * jar, the stored text and the write count. The RemoteClient tests reach the same jar through
 * remote::Remote, one with real HTTP exchanges and one to check how long the keychain lives.
 */
#include "remote/session_jar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "library/downloads/queue.hpp"

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

using remote::SessionJar;
using Map = std::map<std::string, std::string>;

// Also used as the application identifier in CookiesOnlyForTheSite, which is why that test finds
// the client's cookies under this key.
constexpr const char* kService = "dev.zephrin.test1";
const std::string kSite = "https://hub.example";

struct JarTest : ::testing::Test {
  std::shared_ptr<platform::memory::MemoryKeychain> keychain = std::make_shared<platform::memory::MemoryKeychain>();

  // The second origin ends in a slash on purpose: it must still match URLs with other paths on
  // that host.
  std::shared_ptr<SessionJar> load() { return SessionJar::load(keychain, kService, {kSite, "https://dl.example/"}); }
  // Nothing stored gives nullopt, which keeps a deleted item apart from one holding empty text.
  // The lock is needed because a jar may read the keychain from a background thread.
  std::optional<std::string> stored() {
    std::lock_guard lock(keychain->m);
    auto it = keychain->items.find({kService, "session"});
    if (it == keychain->items.end()) return std::nullopt;
    return it->second;
  }
  // Only availability changes; the items stay, so a test can seed a session, hide it and let it
  // reappear.
  void keyring_answers(bool answers) {
    std::lock_guard lock(keychain->m);
    keychain->unavailable = !answers;
  }
};

// A header splits at its first equals sign, so sid=a=b stores a=b, and blanks around name and
// value are trimmed. An empty value or a Max-Age of exactly 0 removes the cookie; 00, 0x and a
// past Expires do not. A header with no equals sign, or with a control or non-ASCII byte in the
// value, is skipped and the old value stays.
TEST_F(JarTest, SetCookieRules) {
  struct Case {
    std::vector<std::string> headers;
    Map after;
  };
  // Each case starts from the jar {keep=k, sid=0}.
  const Case cases[] = {
      {{"sid=1; Path=/; HttpOnly"}, {{"keep", "k"}, {"sid", "1"}}},
      {{" new = v ; Secure"}, {{"keep", "k"}, {"new", "v"}, {"sid", "0"}}},
      {{"sid=; Path=/"}, {{"keep", "k"}}},
      {{"sid=x; Max-Age=0"}, {{"keep", "k"}}},
      {{"sid=x;MAX-AGE=0 "}, {{"keep", "k"}}},
      {{"sid=x; Max-Age=00"}, {{"keep", "k"}, {"sid", "x"}}},
      {{"sid=x; Max-Age=0x"}, {{"keep", "k"}, {"sid", "x"}}},
      {{"sid=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, {{"keep", "k"}, {"sid", "x"}}},
      {{"sid"}, {{"keep", "k"}, {"sid", "0"}}},
      {{"sid=a=b"}, {{"keep", "k"}, {"sid", "a=b"}}},
      {{"sid=\x01x"}, {{"keep", "k"}, {"sid", "0"}}},
      {{"sid=caf\xc3\xa9"}, {{"keep", "k"}, {"sid", "0"}}},
      {{"sid=\tx"}, {{"keep", "k"}, {"sid", "x"}}},
      {{"a=1", "a=2", "keep="}, {{"a", "2"}, {"sid", "0"}}},
  };
  for (const auto& c : cases) {
    // The previous row's jar wrote its result here, so the item is seeded afresh and a new jar
    // loaded.
    keychain->items.clear();
    keychain->items[{kService, "session"}] = R"({"keep":"k","sid":"0"})";
    auto jar = load();
    jar->set_cookies(c.headers, kSite + "/api/x");
    EXPECT_EQ(jar->entries(), c.after) << c.headers[0];
  }
}

// With no thread to spare for the keyring read, the jar reads it before it
// is handed out: it neither waits forever nor forgets the kept session.
TEST_F(JarTest, WithNoThreadToSpareTheKeyringIsReadAtOnce) {
  keychain->items[{kService, "session"}] = R"({"sid":"kept"})";
  core::refuse_new_tasks(true);
  auto jar = load();
  // Lifted before the first assertion can return, since this switch lives outside the fixture and
  // would stay on for later tests.
  core::refuse_new_tasks(false);
  // Asked from a separate thread so that the wait below can have a time limit.
  auto header = std::async(std::launch::async, [jar] { return jar->cookies(kSite + "/api/x"); });
  ASSERT_EQ(header.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(header.get(), "sid=kept");
  EXPECT_TRUE(jar->persisted());
}

TEST_F(JarTest, KeychainWrittenOnlyOnChange) {
  auto jar = load();
  EXPECT_EQ(stored(), std::nullopt);
  jar->set_cookies({"sid=1; Path=/; HttpOnly"}, kSite + "/");
  EXPECT_EQ(stored(), R"({"sid":"1"})");
  EXPECT_EQ(keychain->writes, 1);
  // Setting the value already held is no change, so the count stays at 1.
  jar->set_cookies({"sid=1; Path=/; HttpOnly"}, kSite + "/");
  EXPECT_EQ(keychain->writes, 1);
  // Two cookies in one call cost one write, and the stored keys come out in name order.
  jar->set_cookies({"b=2", "a=1"}, kSite + "/");
  EXPECT_EQ(stored(), R"({"a":"1","b":"2","sid":"1"})");
  EXPECT_EQ(keychain->writes, 2);
  // Neither a header without a value nor the removal of an unknown cookie changes the jar.
  jar->set_cookies({"nothing-here"}, kSite + "/");
  jar->set_cookies({"gone=; Path=/"}, kSite + "/");
  EXPECT_EQ(keychain->writes, 2);
  jar->set_cookies({"a=", "b=x; max-age=0", "sid=; Path=/"}, kSite + "/");
  EXPECT_EQ(stored(), std::nullopt);  // an empty jar deletes the item
  EXPECT_EQ(keychain->writes, 3);
}

TEST_F(JarTest, CookieHeaderInNameOrder) {
  auto jar = load();
  EXPECT_EQ(jar->cookies(kSite + "/"), std::nullopt);
  jar->set_cookies({"b=2", "a=1", "B=3"}, kSite + "/");
  // Names are case-sensitive and sorted by byte, so B comes before a. With no cookies the result
  // is nullopt, not an empty header.
  EXPECT_EQ(jar->cookies(kSite + "/api/x?y=1"), "B=3; a=1; b=2");
}

// The stored text must be a single JSON object with string values, no repeated key and nothing
// after it. One bad part discards everything: with b null, the good a is dropped too.
TEST_F(JarTest, LoadTable) {
  struct Case {
    std::string password;
    Map jar;
  };
  const Case cases[] = {
      {R"({"b":"2","a":"1"})", {{"a", "1"}, {"b", "2"}}},
      {R"({"a":1})", {}},
      {R"({"a":"1","b":null})", {}},
      {R"(["a"])", {}},
      {R"("a=1")", {}},
      {R"({"a":"1"} x)", {}},
      {R"({"a":"1","a":"2"})", {}},
      {"", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    keychain->items[{kService, "session"}] = c.password;
    EXPECT_EQ(load()->entries(), c.jar) << c.password;
  }
}

TEST_F(JarTest, OnlyTheServiceOriginsGetAndSetCookies) {
  keychain->items[{kService, "session"}] = R"({"sid":"1"})";
  auto jar = load();
  struct Case {
    std::string url;
    bool ours;
  };
  // Scheme, host and port must all match, with host case ignored and 443 implied for https.
  // Subdomains and longer names that begin with the host are foreign.
  const Case cases[] = {
      {"https://hub.example/api/x", true},     {"https://HUB.example:443/", true},
      {"https://dl.example/games/a/p.zip", true}, {"http://hub.example/", false},
      {"https://hub.example:8443/", false},     {"https://evil.example/", false},
      {"https://hub.example.evil.example/", false}, {"https://sub.hub.example/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jar->cookies(c.url).has_value(), c.ours) << c.url;
    jar->set_cookies({"from=" + c.url}, c.url);
    EXPECT_EQ(jar->entries().count("from"), c.ours ? 1u : 0u) << c.url;
    // Removed through an accepted origin, otherwise a cookie set by one row would be counted in
    // the next.
    jar->set_cookies({"from="}, kSite + "/");
  }
}

TEST_F(JarTest, NoKeyringMeansMemoryOnly) {
  keyring_answers(false);
  auto jar = load();
  EXPECT_FALSE(jar->persisted());
  jar->set_cookies({"sid=1"}, kSite + "/");
  EXPECT_EQ(jar->cookies(kSite + "/"), "sid=1");
  EXPECT_EQ(keychain->writes, 0);
}

// The shared client sends the jar's cookies to the site and to nobody else,
// and takes the site's Set-Cookie headers.
TEST(RemoteClient, CookiesOnlyForTheSite) {
  test_support::TempDir tmp;
  test_support::TestService site, other;
  site.answer("/login", test_support::Answer{200, {{"Set-Cookie", "sid=abc; HttpOnly"}}, "ok"});
  site.answer("/me", test_support::Answer{200, {}, "me"});
  other.answer("/x", test_support::Answer{200, {{"Set-Cookie", "evil=1"}}, "x"});
  platform::AppConfig config;
  config.identifier = kService;
  platform::memory::MemoryApp app(tmp.path(), config);
  ::setenv("ZEPHRIN_DOWNLOADS_URL", "https://dl.example///", 1);
  // All three trailing slashes are cut from the configured address.
  EXPECT_EQ(downloads::base_from_environment(), "https://dl.example");
  auto remote = remote::Remote::create(app, site.base(), downloads::base_from_environment());
  ::unsetenv("ZEPHRIN_DOWNLOADS_URL");
  auto& client = remote->client();
  // Login has to come first: its answer sets the cookie that the second request must carry.
  ASSERT_TRUE(client.send(core::http::Request::get(site.base() + "/login")));
  ASSERT_TRUE(client.send(core::http::Request::get(site.base() + "/me")));
  ASSERT_TRUE(client.send(core::http::Request::get(other.base() + "/x")));
  EXPECT_EQ(site.requests()[1].header("Cookie"), "sid=abc");
  EXPECT_EQ(site.requests()[1].header("User-Agent"), "Zephrin-Desktop/0.4.0");
  EXPECT_EQ(other.requests()[0].header("Cookie"), std::nullopt);
  // The other service's evil=1 was ignored, so refusal covers receiving cookies as well as sending
  // them.
  EXPECT_EQ(remote->jar().entries(), (Map{{"sid", "abc"}}));
  EXPECT_EQ((app.keychain_->items[{kService, "session"}]), R"({"sid":"abc"})");
}

// A keyring that is not up yet when the application starts (a start at login)
// is tried again at the next change: what it held comes back, less what the
// service removed meanwhile, under what the service set meanwhile.
TEST_F(JarTest, AKeyringThatAnswersLaterIsWrittenOnTheNextChange) {
  keychain->items[{kService, "session"}] = R"({"keep":"k","old":"o","sid":"0"})";
  keyring_answers(false);
  auto jar = load();
  EXPECT_FALSE(jar->persisted());
  // The removal of old must be remembered although the jar never saw that cookie, or the later
  // merge would bring it back.
  jar->set_cookies({"a=1", "old=; Path=/"}, kSite + "/");
  EXPECT_EQ(jar->entries(), (Map{{"a", "1"}}));
  EXPECT_EQ(keychain->writes, 0);

  keyring_answers(true);
  jar->set_cookies({"sid=1"}, kSite + "/");
  EXPECT_TRUE(jar->persisted());
  // The stored keep, old and sid=0 lose old, then a=1 and sid=1 are laid on top, leaving a, keep
  // and the newer sid. The merge costs one write.
  EXPECT_EQ(jar->entries(), (Map{{"a", "1"}, {"keep", "k"}, {"sid", "1"}}));
  EXPECT_EQ(stored(), R"({"a":"1","keep":"k","sid":"1"})");
  EXPECT_EQ(keychain->writes, 1);

  // From then on as usual.
  jar->set_cookies({"a=2"}, kSite + "/");
  EXPECT_EQ(stored(), R"({"a":"2","keep":"k","sid":"1"})");
  EXPECT_EQ(keychain->writes, 2);
}

TEST_F(JarTest, AKeyringThatStillDoesNotAnswerIsTriedAgainLater) {
  keyring_answers(false);
  auto jar = load();
  jar->set_cookies({"sid=1"}, kSite + "/");
  jar->set_cookies({"sid=2"}, kSite + "/");
  EXPECT_FALSE(jar->persisted());
  keyring_answers(true);
  jar->set_cookies({"sid=2"}, kSite + "/");  // no change: nothing is tried
  EXPECT_EQ(keychain->writes, 0);
  // A real change triggers the next attempt, and the current value is stored without the earlier
  // ones being replayed.
  jar->set_cookies({"sid=3"}, kSite + "/");
  EXPECT_EQ(stored(), R"({"sid":"3"})");
}

// The keyring read at start-up runs in the background; an application that
// goes away before it ends leaves the keychain to that read, which lets go of
// it when done.
TEST(RemoteClient, TheKeyringReadMayOutliveTheApplication) {
  test_support::TempDir tmp;
  // Holds the keychain read open until the test fulfils it, so the application is certain to go
  // first.
  std::promise<void> answer;
  std::weak_ptr<platform::memory::MemoryKeychain> keychain;
  {
    platform::memory::MemoryApp app(tmp.path());
    app.keychain_->items[{app.config().identifier, "session"}] = R"({"sid":"1"})";
    app.keychain_->answer_after = answer.get_future().share();
    // Only a weak pointer is kept, so the test itself does not prolong the keychain's life.
    keychain = app.keychain_;
    auto remote = remote::Remote::create(app, "https://hub.example", "");
  }
  // The application and the remote are gone here, so the unfinished read is what still owns the
  // keychain.
  EXPECT_FALSE(keychain.expired());
  answer.set_value();
  // The read lets go on another thread, so the test polls for up to 500 times 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && !keychain.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(keychain.expired());
}

}  // namespace
