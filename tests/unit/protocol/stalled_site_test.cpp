// A site that takes the page's requests and never answers them: the waiting
// requests hold no thread each, and the Hub's files and the commands are
// still answered meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "core/runtime.hpp"
#include "library/downloads/queue.hpp"
#include "library/games.hpp"
#include "platform/memory/memory_app.hpp"
#include "protocol/handle.hpp"
#include "remote/remote.hpp"
#include "support/process_stats.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::TestService;
using test_support::wait_for_connections;
using test_support::thread_count;
using test_support::open_file_room;

struct StalledSite : ::testing::Test {
  test_support::TempDir tmp;
  TestService site;
  platform::memory::MemoryApp app{tmp.path()};
  dispatch::Dispatcher commands;

  void SetUp() override {
    fs::create_directories(tmp.path() / "hub");
    std::ofstream(tmp.path() / "hub" / "app.js") << "hub js";
    ::setenv("ZEPHRIN_HUB_DIR", (tmp.path() / "hub").c_str(), 1);
    Answer never(200, {}, "late");
    never.delay = std::chrono::minutes(10);  // until the site stops
    site.answer_all([never](const test_support::Recorded&) { return never; });
    app.manage(remote::Remote::create(app, site.base(), ""));
    app.register_scheme("zephrin", protocol::scheme_handler(app));
    zephrin_desktop::register_app_commands(commands);
    app.set_call_handler([this](platform::Call call) { commands.dispatch(app, std::move(call)); });
  }
  void TearDown() override {
    ::unsetenv("ZEPHRIN_HUB_DIR");
    core::refuse_new_tasks(false);
  }
  std::future<platform::SchemeResponse> get(const std::string& path) {
    return app.request("zephrin", {"GET", "zephrin://localhost" + path, {}, ""});
  }
};

TEST_F(StalledSite, ThousandsOfWaitingRequestsHoldNoThreads) {
  // Each waiting request holds a socket at both ends, in this process.
  const std::size_t count = open_file_room(2500, 2);
  const std::size_t threads_before = thread_count();
  std::vector<std::future<platform::SchemeResponse>> waiting;
  for (std::size_t i = 0; i < count; ++i) waiting.push_back(get("/api/slow/" + std::to_string(i)));
  // Every request is on its way: connected to the site, which never answers.
  ASSERT_GE(wait_for_connections(site.port(), count, 60s), count);

  auto hub = get("/app.js");
  ASSERT_EQ(hub.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(hub.get().body, "hub js");
  auto info = app.call("main", "zephrin://localhost/", "app_info");
  ASSERT_EQ(info.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(info.get());

  std::size_t threads = thread_count();
  EXPECT_LE(threads, threads_before + 64) << count << " waiting requests took " << threads - threads_before
                                          << " threads";
  std::size_t answered = 0;
  for (auto& w : waiting) answered += w.wait_for(0s) == std::future_status::ready;
  EXPECT_EQ(answered, 0u);

  // The site goes away: every waiting request is answered.
  site.stop();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    auto r = w.get();
    EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status;
  }
}

// A thousand installs wait on a download host that never answers: two of
// them ask it, the rest are queued, and no waiting caller holds a thread. A
// Hub file large enough to need a task is answered at once meanwhile.
TEST_F(StalledSite, ThousandsOfWaitingInstallsHoldNoThreads) {
  const std::string large(4 << 20, 'h');
  std::ofstream(tmp.path() / "hub" / "large.js") << large;
  auto games = games::Games::load_root(tmp.path() / "games");
  ASSERT_TRUE(games.ok()) << games.error();
  app.manage(*games);
  auto queue = std::make_shared<downloads::Downloads>(tmp.path() / "games", site.base());
  // The list is not kept on disk: a thousand synced rewrites take a while.
  queue->writer = [](const fs::path&, std::string_view) { return core::Status(); };
  app.manage(queue);
  const std::size_t threads_before = thread_count();

  // More installs than the task pool's 256 threads; under a sanitizer each
  // rewrite of the queue's list is many times slower, so fewer, still past it.
#if ZEPHRIN_UNDER_TSAN || ZEPHRIN_UNDER_ASAN
  constexpr std::size_t kInstalls = 400;
#else
  constexpr std::size_t kInstalls = 1000;
#endif
  std::vector<std::future<core::Result<core::Json>>> installs;
  for (std::size_t i = 0; i < kInstalls; ++i) {
    core::Json args{{"id", "g" + std::to_string(i)}, {"version", "1.0"}};
    installs.push_back(app.call("main", "zephrin://localhost/", "game_install", std::move(args)));
  }
  // Every call reaches the queue: more calls than the task pool has threads,
  // so none of them may hold its thread while it waits.
  for (int i = 0; i < 600 && queue->statuses().size() < kInstalls; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue->statuses().size(), kInstalls);
  EXPECT_GE(wait_for_connections(site.port(), 2, 10s), 2u);

  auto hub = get("/large.js");
  ASSERT_EQ(hub.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(hub.get().body_view().size(), large.size());
  // While the calls come in, the queue's lock keeps them in single file and
  // the pool may add threads for them (more under a sanitizer), but never
  // one per waiting install.
  std::size_t threads = thread_count();
  EXPECT_LE(threads, threads_before + 300) << kInstalls << " waiting installs took " << threads - threads_before
                                           << " threads";
  std::size_t answered = 0;
  for (auto& w : installs) answered += w.wait_for(0s) == std::future_status::ready;
  EXPECT_EQ(answered, 0u);

  // Every job is cancelled: every caller hears it.
  for (std::size_t i = 0; i < kInstalls; ++i) downloads::cancel(app, "g" + std::to_string(i));
  for (auto& w : installs) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    auto r = w.get();
    EXPECT_EQ(r ? "" : r.error(), "cancelled");
  }
  queue->wait_until_idle();
}

TEST_F(StalledSite, ARequestThatCannotStartIsAnswered) {
  // A Hub file too large to be read at once needs a task.
  const std::string large(protocol::kHubReadAtOnce + 1, 'x');
  std::ofstream(tmp.path() / "hub" / "large.js") << large;
  core::refuse_new_tasks(true);
  auto page = get("/large.js").get();
  auto small = get("/app.js").get();
  auto info = app.call("main", "zephrin://localhost/", "app_info").get();
  core::refuse_new_tasks(false);
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(platform::header(page.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.body, core::kCannotStart);
  // A small one needs none.
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "hub js");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), core::kCannotStart);
  // Nothing was left behind: the next requests run.
  EXPECT_EQ(get("/large.js").get().body_view(), large);
  EXPECT_TRUE(app.call("main", "zephrin://localhost/", "app_info").get());
}

}  // namespace
