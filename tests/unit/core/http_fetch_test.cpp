// fetch(): send() without a waiting thread. Its callbacks run as tasks, one
// at a time and in order, and give what send() gives; what waits costs no
// thread, and a slow receiver or a crowd of connections holds up no other
// transfer.
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/process_stats.hpp"
#include "support/stalling_site.hpp"
#include "support/test_service.hpp"

namespace {

using namespace std::chrono_literals;
using core::http::Client;
using core::http::Request;
using core::http::Response;
using test_support::Answer;
using test_support::TestService;

core::Result<Response> fetched(const Client& client, Request request) {
  std::promise<core::Result<Response>> done;
  auto answer = done.get_future();
  client.fetch(std::move(request), [&done](core::Result<Response> r) { done.set_value(std::move(r)); });
  if (answer.wait_for(20s) != std::future_status::ready) return core::fail("no answer within 20 s");
  return answer.get();
}

// The status and the body (its size when long), or how the body broke off
// (where a broken body ends depends on how its pieces came).
std::string outcome(const core::Result<Response>& r) {
  if (!r) return "error";
  std::string status = std::to_string(r->status) + " ";
  if (r->body_error) return status + "broken: " + *r->body_error;
  return status + (r->body.size() <= 64 ? "[" + r->body + "]" : std::to_string(r->body.size()) + " bytes");
}

TEST(HttpFetch, GivesWhatSendGives) {
  TestService s;
  s.answer("/ok", Answer{200, {{"ETag", "\"e\""}}, "body"});
  s.answer("/missing", Answer{404, {}, "missing"});
  Answer chunked{200, {}, std::string(5000, 'c')};
  chunked.chunked = true;
  s.answer("/chunked", chunked);
  Answer cut{200, {}, std::string(10, 'x')};
  cut.declared_length = 20;
  s.answer("/cut", cut);
  s.answer("/large", Answer{200, {}, std::string(300 * 1024, 'l')});
  Client client;

  struct Case {
    std::string url;
    std::uint64_t body_limit = core::http::kMostCollected;
  };
  const Case cases[] = {
      {s.base() + "/ok"},
      {s.base() + "/missing"},
      {s.base() + "/chunked"},
      {s.base() + "/cut"},
      {s.base() + "/large"},
      {s.base() + "/large", 100 * 1024},  // ends at the request's limit
      {TestService::unreachable_base() + "/x"},
      {"ftp://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    Request request = Request::get(c.url);
    request.body_limit = c.body_limit;
    auto sent = client.send(request);
    auto got = fetched(client, request);
    EXPECT_EQ(outcome(got), outcome(sent)) << c.url;
    if (sent && got) EXPECT_EQ(got->header("ETag"), sent->header("ETag")) << c.url;
  }
}

// The callbacks come one after the other, never at once: the head first,
// then every piece in order, then the end.
TEST(HttpFetch, CallbacksComeOneAtATimeInOrder) {
  TestService s;
  std::string big(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13) ^ (i >> 9));
  s.answer("/big", Answer{200, {}, big});
  s.answer("/refused", Answer{200, {}, big});
  Client client;

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string order, received;
  auto enter = [&] {
    if (++inside > 1) overlapped = true;
  };
  Request request = Request::get(s.base() + "/big");
  request.on_head = [&](const Response& head) {
    enter();
    order += "head ";
    EXPECT_EQ(head.status, 200);
    --inside;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    enter();
    if (order.back() != '.') order += "body.";
    received.append(piece);
    std::this_thread::sleep_for(1ms);
    --inside;
    return true;
  };
  auto answer = fetched(client, request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->complete());
  EXPECT_EQ(order, "head body.");
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(received == big);

  // A receiver may stop the transfer, from the head or from a piece.
  request.url = s.base() + "/refused";
  request.on_head = [](const Response&) { return false; };
  EXPECT_EQ(fetched(client, request)->body_error, "stopped by the receiver");
  request.on_head = nullptr;
  request.on_body = [](std::string_view) { return false; };
  EXPECT_EQ(fetched(client, request)->body_error, "stopped by the receiver");
}

// A receiver that takes its time (a disk that stalls) holds its transfer
// back, not the client: another request is answered meanwhile.
TEST(HttpFetch, ASlowReceiverHoldsUpNoOtherTransfer) {
  TestService s;
  std::string big(4 * 1024 * 1024, 'b');
  s.answer("/big", Answer{200, {}, big});
  s.answer("/quick", Answer{200, {}, "quick"});
  Client client;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::uint64_t> received{0};
  Request slow = Request::get(s.base() + "/big");
  slow.on_body = [&](std::string_view piece) {
    released.wait();
    received += piece.size();
    return true;
  };
  std::promise<core::Result<Response>> slow_done;
  client.fetch(slow, [&](core::Result<Response> r) { slow_done.set_value(std::move(r)); });

  auto quick = fetched(client, Request::get(s.base() + "/quick"));
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->body, "quick");
  release.set_value();
  auto answer = slow_done.get_future().get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->complete());
  EXPECT_EQ(received, big.size());
}

// A request may bring its own limits, and may leave the cookie store out;
// otherwise the store has the answer's cookies before the end is told.
TEST(HttpFetch, PerRequestLimitsAndCookies) {
  struct Jar : core::http::CookieStore {
    std::mutex m;
    std::vector<std::string> told;
    void set_cookies(const std::vector<std::string>& values, const std::string&) override {
      std::lock_guard lock(m);
      told.insert(told.end(), values.begin(), values.end());
    }
    std::optional<std::string> cookies(const std::string&) override { return "sid=1"; }
  };
  auto jar = std::make_shared<Jar>();
  TestService s;
  Answer late{200, {}, "late"};
  late.delay = 20s;
  s.answer("/late", late);
  s.answer("/cookie", Answer{200, {{"Set-Cookie", "sid=2"}}, "ok"});
  Client client({"agent", jar});

  Request limited = Request::get(s.base() + "/late");
  limited.idle_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetched(client, limited).error(), core::http::kIdle);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A TLS handshake that never ends: the connection is not made.
  test_support::StallingSite silent({""});
  limited.url = silent.base("https") + "/late";
  limited.connect_limit = 300ms;
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetched(client, limited));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  Request without = Request::get(s.base() + "/cookie");
  without.with_cookies = false;
  ASSERT_TRUE(fetched(client, without));
  EXPECT_TRUE(jar->told.empty());
  std::vector<std::string> told_before_the_end;
  std::promise<void> ended;
  client.fetch(Request::get(s.base() + "/cookie"), [&](core::Result<Response>) {
    std::lock_guard lock(jar->m);
    told_before_the_end = jar->told;
    ended.set_value();
  });
  ended.get_future().wait();
  EXPECT_EQ(told_before_the_end, std::vector<std::string>{"sid=2"});

  std::vector<std::optional<std::string>> cookie_headers;
  for (const auto& r : s.requests()) {
    if (r.path == "/cookie") cookie_headers.push_back(r.header("Cookie"));
  }
  EXPECT_EQ(cookie_headers, (std::vector<std::optional<std::string>>{std::nullopt, "sid=1"}));
}

// Hundreds of requests that the site never answers, plain and over TLS
// whose handshake never ends, cost no thread, and the client goes on
// answering others meanwhile: a new TLS connection does not read the
// system's certificates again on the client's one thread.
TEST(HttpFetch, HundredsOfWaitingRequestsHoldNoThreadAndUpNothing) {
  test_support::StallingSite site({"/"});
  TestService s;
  s.answer("/quick", Answer{200, {}, "quick"});
  Client client;
  // The client's thread, the service's and the pools' are there once one
  // request was answered.
  ASSERT_TRUE(fetched(client, Request::get(s.base() + "/quick")));
  const std::size_t before = test_support::thread_count();
  std::atomic<int> ended{0};
  for (int i = 0; i < 300; ++i) {
    const std::string base = site.base(i % 2 == 0 ? "http" : "https");
    client.fetch(Request::get(base + "/stall/" + std::to_string(i)), [&ended](core::Result<Response>) { ++ended; });
  }
  const auto started = std::chrono::steady_clock::now();
  auto quick = fetched(client, Request::get(s.base() + "/quick"));
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->body, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  for (int i = 0; i < 100 && site.held() < 300; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(site.held(), 300u);
  EXPECT_EQ(ended, 0);
  EXPECT_LE(test_support::thread_count(), before + 4);
}

}  // namespace
