/*
 * Drives core::http::Client against a scripted TestService and checks both what comes back and
 * what the service recorded. The tests register answers by path before they send, since the
 * client's requests are matched against them. Results have two levels: a transfer that fails
 * before its head arrives is an error, while one that breaks off later is a successful result
 * whose body_error or complete() tells of the break. Callback entry points are turned into
 * blocking calls with a promise and a future, so they can be checked like send(). Time limits in
 * the tests lie well below the service's delays, so an answer that merely arrived late cannot pass
 * for a cancel or an idle end.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "support/refusing_site.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

using core::http::Client;
using core::http::Request;
using test_support::Answer;
using test_support::TestService;

// Records what the client asks and tells the cookie hook.
struct RecordingJar : core::http::CookieStore {
  // Guards the three fields below, because the client may call the hook from a thread other than
  // the test's.
  std::mutex m;
  // One entry per call, not per cookie, so a test can tell one call with two values from two calls
  // with one.
  std::vector<std::pair<std::vector<std::string>, std::string>> told;
  std::vector<std::string> asked;
  // Given for any URL. Resetting it makes cookies() return nullopt, which stands for sending no
  // Cookie header at all.
  std::optional<std::string> header = "sid=1";
  void set_cookies(const std::vector<std::string>& values, const std::string& url) override {
    std::lock_guard lock(m);
    told.emplace_back(values, url);
  }
  std::optional<std::string> cookies(const std::string& url) override {
    std::lock_guard lock(m);
    asked.push_back(url);
    return header;
  }
};

TEST(HttpClient, StatusesPassUnchanged) {
  TestService s;
  struct Case {
    int status;
    test_support::HeaderList headers;
    std::string body;
  };
  // The two redirects cover a relative and an absolute target, and the 302 and 304 have empty
  // bodies, which must still count as complete.
  const Case cases[] = {
      {200, {{"Content-Type", "text/plain"}}, "hello"},
      {302, {{"Location", "/elsewhere"}}, ""},
      {301, {{"Location", "https://example.invalid/"}}, "moved"},
      {304, {{"ETag", "\"x\""}}, ""},
      {404, {}, "missing"},
      {503, {}, "down"},
  };
  for (const auto& c : cases) {
    std::string path = "/s" + std::to_string(c.status);
    s.answer(path, Answer{c.status, c.headers, c.body});
    // The temporary Client is gone at the end of this statement, so the response read below has to
    // own its status, headers and body.
    auto r = Client().send(Request::get(s.base() + path));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body) << c.status;
    EXPECT_TRUE(r->complete());
    // A missing header reads as "" here and so fails against the non-empty values in the table.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r->header(k).value_or(""), v);
  }
  // Redirects were not followed: one request per answer, none to /elsewhere.
  EXPECT_EQ(s.requests().size(), std::size(cases));
  EXPECT_EQ(s.count("/elsewhere"), 0u);
}

TEST(HttpClient, SendsOnlyWhatItIsAsked) {
  TestService s;
  s.answer("/p", Answer{200, {}, "ok"});
  auto jar = std::make_shared<RecordingJar>();
  Client client({"Zephrin-Desktop/0.4.0", jar});
  Request post;
  post.method = "POST";
  post.url = s.base() + "/p?x=1";
  post.headers = {{"Content-Type", "application/json"}};
  // Some HTTP libraries add "Expect: 100-continue" on their own for larger bodies; 5000 bytes
  // gives them reason to, and the check below wants no such header.
  post.body = std::string(5000, 'b');
  ASSERT_TRUE(client.send(post));
  ASSERT_TRUE(client.send(Request::get(s.base() + "/p")));
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/p?x=1");
  EXPECT_EQ(reqs[0].body, post.body);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("User-Agent"), "Zephrin-Desktop/0.4.0");
    EXPECT_EQ(r.header("Cookie"), "sid=1");
    // The client adds no default Accept header; a caller that wants one has to set it.
    EXPECT_EQ(r.header("Accept"), std::nullopt);
  }
  // Both requests went through one client, so this shows that the POST's headers do not carry over
  // into the next request.
  EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
  // The store is asked once per request, in sending order, with the full URL including its query.
  EXPECT_EQ(jar->asked, (std::vector<std::string>{s.base() + "/p?x=1", s.base() + "/p"}));
}

TEST(HttpClient, MethodsAndBodies) {
  TestService s;
  // The stated length matches "body" for the first three methods. For HEAD it announces four bytes
  // that, by HTTP's rules, do not follow, so the client must finish with an empty body instead of
  // waiting for them.
  s.answer("/m", Answer{200, {{"Content-Length", "4"}}, "body"});
  Client client;
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    Request r;
    r.method = method;
    r.url = s.base() + "/m";
    r.body = std::string("payload-") + method;
    auto answer = client.send(r);
    ASSERT_TRUE(answer) << method << answer.error();
    EXPECT_EQ(answer->status, 200);
  }
  // Taken before the HEAD request is sent, hence three entries.
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The expected body is built from the recorded method, so a body sent with the wrong method
  // would show.
  for (const auto& r : reqs) EXPECT_EQ(r.body, "payload-" + r.method);
  Request head;
  head.method = "HEAD";
  head.url = s.base() + "/m";
  auto h = client.send(head);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
}

TEST(HttpClient, CookieHookSeesEverySetCookie) {
  TestService s;
  s.answer("/c", Answer{200, {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}}, "x"});
  s.answer("/none", Answer{204, {}, ""});
  auto jar = std::make_shared<RecordingJar>();
  // With no header to offer, the store lets the last check see a request without Cookie.
  jar->header.reset();
  Client client({"UA", jar});
  ASSERT_TRUE(client.send(Request::get(s.base() + "/c")));
  ASSERT_TRUE(client.send(Request::get(s.base() + "/none")));
  // Two requests but one entry: an answer without Set-Cookie does not reach set_cookies().
  ASSERT_EQ(jar->told.size(), 1u);
  // Repeated headers stay separate values in their order, with attributes such as Path left
  // unparsed.
  EXPECT_EQ(jar->told[0].first, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(jar->told[0].second, s.base() + "/c");
  EXPECT_EQ(s.requests()[0].header("Cookie"), std::nullopt);
}

TEST(HttpClient, LengthsAndShortBodies) {
  TestService s;
  s.answer("/whole", Answer{200, {}, "0123456789"});
  Answer shortened{200, {}, std::string(90, 'x')};
  // Declares 100 bytes but sends 90, so the connection ends 10 bytes early.
  shortened.declared_length = 100;
  s.answer("/short", shortened);
  Answer chunked{200, {}, std::string(50, 'c')};
  chunked.chunked = true;
  s.answer("/chunked", chunked);
  Client client;
  auto whole = client.send(Request::get(s.base() + "/whole"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->content_length, 10u);
  auto cut = client.send(Request::get(s.base() + "/short"));
  // The head arrived, so a short body is still a result; the caller must ask complete() to learn
  // that it was cut.
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->content_length, 100u);
  EXPECT_FALSE(cut->complete());
  auto c = client.send(Request::get(s.base() + "/chunked"));
  ASSERT_TRUE(c);
  // A chunked answer declares no length, so complete() cannot depend on comparing the body with
  // content_length.
  EXPECT_EQ(c->content_length, std::nullopt);
  EXPECT_EQ(c->body, std::string(50, 'c'));
  EXPECT_TRUE(c->complete());
}

TEST(HttpClient, StreamsToACallback) {
  TestService s;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The multiplier is odd, so the low byte takes all 256 values before it repeats (i = 9 gives
  // 279, kept as 23). A lost or doubled byte shifts what follows and shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // The range claims 2 bytes while the body has 3145745. The client passes the header on as text
  // and does not measure the body by it.
  s.answer("/big", Answer{206, {{"Content-Range", "bytes 0-1/2"}}, big});
  Client client;
  Request r = Request::get(s.base() + "/big");
  std::string received;
  int heads = 0;
  r.on_head = [&](const core::http::Response& head) {
    ++heads;
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-1/2");
    // Nothing may reach on_body before the head was told.
    EXPECT_TRUE(received.empty());
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto answer = client.send(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->complete());
  EXPECT_EQ(heads, 1);
  // Pieces handed to on_body are not collected a second time in the response.
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(received, big);

  // The receiver may stop the transfer: from the head or from a piece.
  r.on_head = [](const core::http::Response&) { return false; };
  // Stopping from the head is still a result, not an error, because the head had been received.
  auto refused = client.send(r);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body_error, "stopped by the receiver");
  // Without this the old on_head would end the transfer before a piece could reach on_body.
  r.on_head = nullptr;
  r.on_body = [](std::string_view) { return false; };
  auto stopped = client.send(r);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body_error, "stopped by the receiver");
}

TEST(HttpClient, NoAnswerIsAnError) {
  Client client;
  auto refused = client.send(Request::get(TestService::unreachable_base() + "/x"));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  // A malformed URL and two schemes other than HTTP. The file URL names a path found on the usual
  // Unix system, so its failure cannot be put down to a missing file.
  for (const char* url : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    EXPECT_FALSE(client.send(Request::get(url))) << url;
  }
  Request bad = Request::get(TestService::unreachable_base() + "/x");
  bad.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_FALSE(client.send(bad));
}

// A cancel reaches a transfer that waits for the head, or for a body that
// stalls, within about a second; the service would wait far longer.
TEST(HttpClient, CancelWhileWaiting) {
  TestService s;
  Answer slow{200, {}, "late"};
  // Twice the 10 seconds allowed below, so a pass means the cancel ended the wait and not the late
  // answer.
  slow.delay = std::chrono::seconds(20);
  s.answer("/slow", slow);
  Answer stalled{200, {}, std::string(10, 's')};
  stalled.stall_body = true;
  s.answer("/stalled", stalled);
  Client client;
  for (const char* path : {"/slow", "/stalled"}) {
    // Atomic because the canceller thread writes it while the transfer reads it through r.stopped;
    // declared in the loop so that the second path starts uncancelled.
    std::atomic<bool> cancel{false};
    Request r = Request::get(s.base() + path);
    r.stopped = [&] { return cancel.load(); };
    auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel = true;
    });
    auto answer = client.send(r);
    // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined ends the whole process.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << path;
    // The same cancel is reported in two ways: as the error when no head had come, and as
    // body_error beside a usable status when it had.
    if (std::string(path) == "/slow") {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "cancelled");
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body_error, "cancelled");
    }
  }
}

// A receiver slower than the network holds the transfer back (the body
// waits for it in a bounded buffer) and still gets every byte, in order.
TEST(HttpClient, ASlowReceiverGetsEveryByte) {
  TestService s;
  std::string big(8 * 1024 * 1024 + 5, '\0');
  // The shifted term changes every 8192 bytes, so blocks that would otherwise look alike differ: i
  // = 0 gives 0 and i = 8192 gives a low byte of 1. Swapped blocks are thereby noticed, not just
  // lost ones.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) ^ (i >> 13));
  s.answer("/big", Answer{200, {}, big});
  Client client;
  Request r = Request::get(s.base() + "/big");
  std::string received;
  r.on_body = [&](std::string_view piece) {
    received.append(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  };
  auto answer = client.send(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->complete()) << answer->body_error.value_or("");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(received == big);
}

// start() answers a callback with what send() would return, cookies handed
// to the store first.
TEST(HttpClient, StartAnswersACallback) {
  TestService s;
  s.answer("/c", Answer{201, {{"Set-Cookie", "a=1"}, {"ETag", "\"e\""}}, "made"});
  Answer cut{200, {}, std::string(10, 'x')};
  cut.declared_length = 20;
  s.answer("/cut", cut);
  auto jar = std::make_shared<RecordingJar>();
  Client client({"UA", jar});
  std::size_t told_before_answer = 0;
  // Blocks until the callback has run, which keeps the promise and the other locals captured by
  // reference alive for it.
  auto fetch = [&](const std::string& url) {
    std::promise<core::Result<core::http::Response>> done;
    auto answer = done.get_future();
    Request r = Request::get(url);
    r.method = "PUT";
    r.body = "sent";
    client.start(std::move(r), [&](core::Result<core::http::Response> got) {
      std::lock_guard lock(jar->m);
      // Counted inside the callback and not after it: only then does a count of 1 prove that the
      // cookies were stored before the answer was told.
      told_before_answer = jar->told.size();
      done.set_value(std::move(got));
    });
    return answer.get();
  };
  auto made = fetch(s.base() + "/c");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->status, 201);
  EXPECT_EQ(made->body, "made");
  // The service sent "ETag", so header lookup ignores case.
  EXPECT_EQ(made->header("etag"), "\"e\"");
  EXPECT_EQ(told_before_answer, 1u);
  // back() is the latest request, so these two checks have to precede the next fetch.
  EXPECT_EQ(s.requests().back().body, "sent");
  EXPECT_EQ(s.requests().back().header("Cookie"), "sid=1");
  auto broken = fetch(s.base() + "/cut");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->complete());
  // Failures come through the callback as well, even for a URL that is refused outright; were it
  // not called, answer.get() would wait forever.
  EXPECT_FALSE(fetch(TestService::unreachable_base() + "/x"));
  EXPECT_FALSE(fetch("ftp://127.0.0.1/x"));
}

// start() holds a body in memory up to kCollectedInMemory bytes and, past
// that, in an unnamed file of the request's folder; a body past the
// request's limit ends the transfer and nothing of it is kept.
TEST(HttpClient, StartCollectsLargeBodiesInAFileWithinTheLimit) {
  using core::http::kCollectedInMemory;
  // Declared first and so destroyed last, after the client that writes into the folder.
  test_support::TempDir tmp;
  TestService s;
  // Well past what is held in memory but under the limit of 32 * kCollectedInMemory set below, so
  // it has to go to a file and still be complete.
  std::string large(5 * kCollectedInMemory + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 977);
  Answer chunked{200, {}, large};
  chunked.chunked = true;
  Answer endless;
  // In effect a body without end, sent chunked, so the limit can be noticed only by counting what
  // arrives.
  endless.generated_length = std::numeric_limits<std::uint64_t>::max();
  endless.chunked = true;
  Answer declared;
  // Twice the request's limit and not chunked, the counterpart to the endless body.
  declared.generated_length = 64 * kCollectedInMemory;
  // Exactly the threshold: this size still stays in memory, and one byte more would not.
  s.answer("/small", Answer{200, {}, std::string(kCollectedInMemory, 's')});
  s.answer("/large", Answer{200, {}, large});
  s.answer("/chunked", chunked);
  s.answer("/endless", endless);
  s.answer("/declared", declared);
  Client client;
  auto fetch = [&](const std::string& path) {
    std::promise<core::Result<core::http::Response>> done;
    auto answer = done.get_future();
    Request r = Request::get(s.base() + path);
    // The test does not create this subfolder. The client has to, and the last check relies on it,
    // since is_empty() throws for a path that does not exist.
    r.spill_folder = tmp.path() / "spill";
    r.body_limit = 32 * kCollectedInMemory;
    client.start(std::move(r), [&](core::Result<core::http::Response> got) { done.set_value(std::move(got)); });
    return answer.get();
  };
  auto small = fetch("/small");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->body, std::string(kCollectedInMemory, 's'));
  EXPECT_FALSE(small->body_file);
  for (const char* path : {"/large", "/chunked"}) {
    auto got = fetch(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->complete()) << path << ": " << got->body_error.value_or("");
    EXPECT_TRUE(got->body.empty()) << path;
    ASSERT_TRUE(got->body_file) << path;
    EXPECT_EQ(got->body_size(), large.size()) << path;
    // Asks for one byte more than expected, so a file with surplus bytes would not compare equal.
    auto bytes = got->body_file->read(0, large.size() + 1);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(*bytes == large) << path;
    // A read that runs past the end returns what is there: 10 bytes asked for from two before the
    // end give 2.
    EXPECT_EQ(got->body_file->read(large.size() - 2, 10).value(), large.substr(large.size() - 2)) << path;
  }
  for (const char* path : {"/endless", "/declared"}) {
    auto got = fetch(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    // Passing the limit keeps the status and is told in body_error, but neither the file nor the
    // collected bytes remain.
    EXPECT_EQ(got->body_error, std::string(core::http::kTooLarge)) << path;
    EXPECT_FALSE(got->body_file) << path;
    EXPECT_TRUE(got->body.empty()) << path;
  }
  // The files have no names: nothing is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "spill"));
}

// A process started while a transfer's connection is open (as the web
// engine starts one for a new window) gets no copy of it: when the answer
// is refused, whichever way it was asked for, the site sees the close at once.
TEST(HttpClient, ARefusedAnswersConnectionClosesThoughAProcessStartedMeanwhile) {
  using Asker = std::function<core::Result<core::http::Response>(const Client&, Request)>;
  // Turns a member function that answers by callback into one that waits and returns, so send,
  // start and fetch go through the same loop. The pointer is captured by value because the inner
  // lambda outlives this call.
  auto through_callback = [](void (Client::*ask)(Request, std::function<void(core::Result<core::http::Response>)>) const) {
    return [ask](const Client& client, Request r) {
      std::promise<core::Result<core::http::Response>> done;
      auto answer = done.get_future();
      (client.*ask)(std::move(r), [&](core::Result<core::http::Response> got) { done.set_value(std::move(got)); });
      return answer.get();
    };
  };
  const std::vector<std::pair<const char*, Asker>> askers = {
      {"send", [](const Client& client, Request r) { return client.send(r); }},
      {"start", through_callback(&Client::start)},
      {"fetch", through_callback(&Client::fetch)},
  };
  test_support::TempDir tmp;
  Client client;
  for (const auto& [name, ask] : askers) {
    test_support::RefusingSite site;
    Request r = Request::get(site.base() + "/huge");
    r.spill_folder = tmp.path();
    r.body_limit = 1024;  // the site's first piece passes it
    // Runs on its own thread, as the test must start a process while the request is still waiting.
    // The request is copied, and the binding is renamed in the capture because C++17 does not let
    // a lambda capture a structured binding directly.
    auto answer = std::async(std::launch::async, [&client, &ask = ask, r] { return ask(client, r); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!site.asked() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(site.asked()) << name;
    pid_t child = 0;
    // Writable arrays, since argv takes char* and not string literals. The 30 seconds outlast the
    // 10 second wait below, so the child is alive while the site watches for the close.
    char program[] = "sleep", seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    // With no file actions or attributes, the child inherits every descriptor not marked
    // close-on-exec. An inherited socket would keep the connection open after the client closed
    // its own.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    // The site may go on only now: the child has to exist before the answer is refused, or it
    // could not have held a copy.
    site.go();
    auto got = answer.get();
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_EQ(got->body_error, std::string(core::http::kTooLarge)) << name;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!site.watched() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after the child was killed and reaped, because a failed ASSERT leaves the test. It
    // separates a site that reached no verdict from one that saw the connection stay open.
    ASSERT_TRUE(site.watched()) << name;
    EXPECT_TRUE(site.closed()) << name << ": the connection stayed open after the answer was refused";
  }
}

// With limits, a connected transfer that receives nothing for the idle
// limit ends, whether it waits for the head or for more of the body.
TEST(HttpClient, IdleLimit) {
  TestService s;
  Answer late{200, {}, "late"};
  late.delay = std::chrono::seconds(20);
  s.answer("/late", late);
  Answer stalled{200, {}, std::string(10, 's')};
  stalled.stall_body = true;
  s.answer("/stalled", stalled);
  s.answer("/quick", Answer{200, {}, "quick"});
  core::http::Settings limited;
  // Long enough for a loaded machine (or a sanitizer build) to bring the
  // head of /stalled in time.
  limited.idle_limit = std::chrono::seconds(1);
  Client client(limited);
  auto started = std::chrono::steady_clock::now();
  auto head = client.send(Request::get(s.base() + "/late"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), core::http::kIdle);
  auto body = client.send(Request::get(s.base() + "/stalled"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->body_error, std::string(core::http::kIdle));
  std::promise<core::Result<core::http::Response>> done;
  client.start(Request::get(s.base() + "/late"), [&](auto got) { done.set_value(std::move(got)); });
  // start() applies the same limit and reports it with the same error as send().
  EXPECT_EQ(done.get_future().get().error(), core::http::kIdle);
  // Three idle ends of about a second each fit easily, while waiting out a single 20 second delay
  // would not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The client stays usable after transfers that ended idle, and an answer that comes in time is
  // not touched by the limit.
  auto quick = client.send(Request::get(s.base() + "/quick"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick");
}

TEST(HttpClient, ManyAtOnce) {
  TestService s;
  // Each answer carries its own path, so a response delivered to the wrong caller is noticed.
  s.answer_all([](const test_support::Recorded& r) { return Answer{200, {}, r.path}; });
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 8; ++j) {
        std::string path = "/t" + std::to_string(i) + "-" + std::to_string(j);
        auto r = client.send(Request::get(s.base() + path));
        if (r && r->body == path) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 16 threads with 8 requests each; a failed or mixed-up answer leaves the count short.
  EXPECT_EQ(right, 128);
}

}  // namespace

// An answer that send() collects for its caller (sign-in, release notes, the
// update manifest) is held in memory, so it never grows past the in-memory
// ceiling, however long the site goes on sending.
TEST(HttpClient, SendStopsCollectingAnEndlessAnswerAtTheInMemoryCeiling) {
  TestService s;
  test_support::Answer endless;
  endless.generated_length = std::numeric_limits<std::uint64_t>::max();
  endless.chunked = true;
  s.answer("/endless", endless);
  Client client;
  // No body_limit is set, so the ceiling comes from the client itself.
  auto answer = client.send(core::http::Request::get(s.base() + "/endless"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body_error);
  EXPECT_EQ(*answer->body_error, core::http::kTooLarge);
  // An upper bound and not an exact size: send() may hand back what it had collected when it
  // stopped.
  EXPECT_LE(answer->body.size(), core::http::kMostHeldInMemory);

  // A request's own, lower limit holds too.
  auto request = core::http::Request::get(s.base() + "/endless");
  request.body_limit = 100 * 1024;
  answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->body_error);
  EXPECT_EQ(*answer->body_error, core::http::kTooLarge);
  EXPECT_LE(answer->body.size(), 100u * 1024);
}
