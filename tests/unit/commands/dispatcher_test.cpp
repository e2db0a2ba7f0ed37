/*
 * Checks how named commands are registered with a dispatcher, run against an in-memory application
 * and answered with a JSON value or an error text. Most tests register a body under a name, send a
 * call through the fixture and read the answer from a future, so a call left pending shows up as a
 * future that times out. Promises and atomics shared with the bodies let a test hold a body at a
 * known point and release it later. The last test exercises a wake signal alone, without a
 * dispatcher.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/runtime.hpp"
#include "platform/memory/memory_app.hpp"

namespace {

using core::Json;

// Members are destroyed in reverse order, so the dispatcher goes before the application that its
// bodies receive by reference.
struct DispatcherTest : ::testing::Test {
  platform::memory::MemoryApp app{std::filesystem::temp_directory_path() / "zephrin-dispatcher-test"};
  dispatch::Dispatcher d;

  // Turns the reply callback into a future. Once this returns, only the reply and its copies own
  // the promise: destroying them unanswered makes the future ready with a broken-promise
  // exception, while keeping one leaves the future timing out. The pending tests rely on that
  // difference.
  std::future<core::Result<Json>> call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<core::Result<Json>>>();
    auto f = promise->get_future();
    platform::Call c{"main", 1, "zephrin://localhost/", name, std::move(args),
                     [promise](core::Result<Json> r) { promise->set_value(std::move(r)); }};
    // A refused call is answered here through the local owner of the promise, so `get()` returns
    // instead of blocking. A promise takes one value only, so this relies on a refused call not
    // having been replied to already.
    if (!d.dispatch(app, std::move(c))) promise->set_value(core::fail("not handled"));
    return f;
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  d.add("app_info", [](platform::App&, const dispatch::Args&) -> core::Result<Json> { return Json("ok"); });
  EXPECT_EQ(call("app_info", Json::object()).get().value(), Json("ok"));
  for (const char* other : {"App_Info", "app_info ", "app_inf", ""}) {
    EXPECT_EQ(call(other, Json::object()).get().error(), "not handled") << other;
  }
}

TEST_F(DispatcherTest, ArgumentErrors) {
  // A plain int is enough: the loop waits for each answer before the next call, so the bodies
  // never overlap, and each increment comes before the answer that the test reads.
  int ran = 0;
  d.add("window_fullscreen", [&](platform::App&, const dispatch::Args& a) -> core::Result<Json> {
    (void)a.boolean("on");
    ++ran;
    return Json(nullptr);
  });
  d.add("app_settings_open", [&](platform::App&, const dispatch::Args& a) -> core::Result<Json> {
    // A missing key and an explicit null both give no text, and so a null answer, while a number
    // such as 5 is an error.
    auto s = a.opt_text("section");
    ++ran;
    return s ? Json(*s) : Json(nullptr);
  });
  struct Case {
    const char* command;
    Json args;
    const char* error;  // null: succeeds
  };
  const Case cases[] = {
      {"window_fullscreen", Json::object(),
       "invalid args `on` for command `window_fullscreen`: command window_fullscreen missing required key on"},
      {"window_fullscreen", Json{{"on", "true"}},
       "invalid args `on` for command `window_fullscreen`: invalid type: string \"true\", expected a boolean"},
      {"window_fullscreen", Json{{"on", nullptr}},
       "invalid args `on` for command `window_fullscreen`: invalid type: null, expected a boolean"},
      {"window_fullscreen", Json{{"on", 1}},
       "invalid args `on` for command `window_fullscreen`: invalid type: integer `1`, expected a boolean"},
      {"app_settings_open", Json{{"section", 5}},
       "invalid args `section` for command `app_settings_open`: invalid type: integer `5`, expected a string"},
      {"app_settings_open", Json{{"section", nullptr}}, nullptr},
      {"app_settings_open", Json::object(), nullptr},
      // Arguments that are not an object: no command runs, whatever it reads.
      {"app_settings_open", Json(5),
       "invalid args `args` for command `app_settings_open`: invalid type: integer `5`, expected a map"},
      {"app_settings_open", Json::array({Json{{"section", "about"}}}),
       "invalid args `args` for command `app_settings_open`: invalid type: sequence, expected a map"},
      {"app_settings_open", Json(nullptr),
       "invalid args `args` for command `app_settings_open`: invalid type: null, expected a map"},
      {"window_fullscreen", Json("on"),
       "invalid args `args` for command `window_fullscreen`: invalid type: string \"on\", expected a map"},
      {"window_fullscreen", Json(Json::value_t::discarded),
       "invalid args `args` for command `window_fullscreen`: invalid type: text that is not JSON, expected a map"},
  };
  // Counted from the table: two rows have a null error, both for `app_settings_open`, so this ends
  // at 2.
  int expected_runs = 0;
  for (const auto& c : cases) {
    auto r = call(c.command, c.args).get();
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      ++expected_runs;
    }
  }
  EXPECT_EQ(ran, expected_runs);  // a malformed call never reaches the body's work
}

// Commands that wait (a download, a sign-in) must never hold up the others.
TEST_F(DispatcherTest, WaitingCallsDoNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each call blocks on the shared future until `release` is set. If an assertion ends the test
  // early, destroying `release` also makes the shared state ready, so blocked bodies still wake.
  d.add("game_install", [released](platform::App&, const dispatch::Args&) -> core::Result<Json> {
    released.wait();
    return Json("installed");
  });
  d.add("app_info", [](platform::App&, const dispatch::Args&) -> core::Result<Json> { return Json("info"); });

  std::vector<std::future<core::Result<Json>>> waiting;
  for (int i = 0; i < 64; ++i) waiting.push_back(call("game_install", Json::object()));
  auto info = call("app_info", Json::object());
  ASSERT_EQ(info.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(info.get().value(), Json("info"));
  // A zero wait only polls. All 64 must still be blocked here, which proves that `info` was
  // answered beside them and not after them.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  for (auto& w : waiting) EXPECT_EQ(w.get().value(), Json("installed"));
}

// Bodies that may wait run apart from the short ones and from those that
// answer later: with every thread of theirs waiting, and more calls queued
// behind them, the others are answered at once.
TEST_F(DispatcherTest, ShortCommandsAreAnsweredWhileEveryWaitingThreadWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  d.add("dialog", [released](platform::App&, const dispatch::Args&) -> core::Result<Json> {
    released.wait();
    return Json("chosen");
  });
  d.add_short("app_info", [](platform::App&, const dispatch::Args&) -> core::Result<Json> { return Json("info"); });
  // Carries the answer object out of the body, so the test decides when and on which thread to use
  // it. It can be filled once, so this command may be called only once here.
  std::promise<dispatch::Answer> kept;
  auto later_answer = kept.get_future();
  d.add_later("component_status", [&kept](platform::App&, const dispatch::Args&, dispatch::Answer answer) {
    kept.set_value(std::move(answer));
  });

  std::vector<std::future<core::Result<Json>>> waiting;
  for (int i = 0; i < 300; ++i) waiting.push_back(call("dialog", Json::object()));
  auto info = call("app_info", Json::object());
  ASSERT_EQ(info.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(info.get().value(), Json("info"));
  auto status = call("component_status", Json::object());
  ASSERT_EQ(later_answer.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  // Uses the answer on a fresh thread, after the body has handed it over, to show that it is not
  // tied to the thread that ran the body.
  std::thread([answer = later_answer.get()] { answer(Json("status")); }).join();
  EXPECT_EQ(status.get().value(), Json("status"));
  release.set_value();
  for (auto& w : waiting) EXPECT_EQ(w.get().value(), Json("chosen"));
}

// A body that answers later may also leave its call pending for good.
TEST_F(DispatcherTest, ALaterBodyMayLeaveItsCallPending) {
  d.add_pending_later("update_install", [](platform::App&, const dispatch::Args& a, dispatch::PendingAnswer answer) {
    bool fail = a.opt_boolean("fail").value_or(false);
    // The flag is read before the thread starts and captured by value, as is the answer, because
    // the detached thread may outlive the body and the arguments passed to it by reference. An
    // empty optional leaves the call pending.
    std::thread([fail, answer] {
      answer(fail ? std::optional<core::Result<Json>>(core::fail("no")) : std::nullopt);
    }).detach();
  });
  auto failed = call("update_install", Json{{"fail", true}});
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(failed.get().error(), "no");
  auto pending = call("update_install", Json::object());
  // A dropped reply would make this future ready with a broken promise, so the timeout also shows
  // that the reply is still held.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
}

// A body that ends the application leaves its call unanswered: no answer,
// and no reply dropped either (that would settle the page's call with an error).
TEST_F(DispatcherTest, APendingBodyMayLeaveItsCallUnanswered) {
  std::atomic<int> ran{0};
  d.add_pending("update_install", [&](platform::App&, const dispatch::Args& a) {
    ++ran;
    if (a.opt_boolean("fail").value_or(false)) return std::optional<core::Result<Json>>(core::fail("no"));
    return std::optional<core::Result<Json>>();
  });
  auto failed = call("update_install", Json{{"fail", true}});
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(failed.get().error(), "no");
  auto pending = call("update_install", Json::object());
  // The failed call already counted one run, so 2 means the second body has been entered. The loop
  // gives up after about five seconds (1000 steps of 5 ms).
  for (int i = 0; i < 1000 && ran < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(call("update_install", Json{{"fail", 3}}).get().error(),
            "invalid args `fail` for command `update_install`: invalid type: integer `3`, expected a boolean");
}

// The application may end while a call left pending is still finishing (an
// installed update ends it from inside the command): the task keeps what it
// uses, so the dispatcher can go first, and the kept reply goes with the task.
TEST_F(DispatcherTest, APendingCallMayFinishAfterTheDispatcherIsGone) {
  auto dispatcher = std::make_unique<dispatch::Dispatcher>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  dispatcher->add_pending("update_install", [released, &entered](platform::App&, const dispatch::Args&) {
    entered = true;
    released.wait();
    return std::optional<core::Result<Json>>();
  });
  // Tracks the reply's lifetime: the callback owns a copy of the token, and the weak pointer
  // expires when the last copy of the callback is gone.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  ASSERT_TRUE(dispatcher->dispatch(app, platform::Call{"main", 1, "zephrin://localhost/", "update_install",
                                                       Json::object(), [token](core::Result<Json>) {}}));
  // Without this the test's own reference would keep the token alive and `watch` could not expire.
  token.reset();
  // The body must be running before the dispatcher is destroyed, or the test would not cover a
  // task caught midway.
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(entered);
  // The body is still blocked here and is released only on the next line, so a destructor that
  // waited for running tasks would hang the test.
  dispatcher.reset();
  release.set_value();
  // The reply, never sent, is let go once the task has ended.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
}

// A notification sent before anyone waits is kept for the next wait, and that wait uses it up, so
// the second one times out. The thread then covers a notification that arrives during a wait;
// should it come earlier, the kept permit gives the same result.
TEST(WakeSignal, KeepsOnePermit) {
  core::WakeSignal s;
  s.notify();
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(10)));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.notify();
  });
  EXPECT_TRUE(s.wait_for(std::chrono::seconds(10)));
  t.join();
}

}  // namespace
