// The task pools: bounded for bursts of short tasks, never starved by tasks
// that wait on each other, and never throwing when no thread can be made.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::TaskPool;

TEST(TaskPool, ABurstOfShortTasksDoesNotStartAThreadEach) {
  TaskPool pool({4, 500ms});
  std::atomic<int> ran{0};
  std::size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(pool.post([&ran] { ++ran; }));
    most = std::max(most, pool.threads());
  }
  while (ran < 20000) std::this_thread::sleep_for(1ms);
  EXPECT_LE(most, 4u);
}

// Eight tasks wait for a ninth that comes after them, with room for two
// threads: the pool adds threads once nothing moves, so all of them end.
TEST(TaskPool, TasksWaitingOnEachOtherAreNotStarved) {
  TaskPool pool({2, 10ms});
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.post([released, &ended] {
      released.wait();
      ++ended;
    }));
  }
  ASSERT_TRUE(pool.post([&go] { go.set_value(); }));
  for (int i = 0; i < 1000 && ended < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, 8);
}

// Tasks that wait for a long time do not make the pool grow without end:
// past its most threads, the rest wait their turn and run once threads are
// free again.
TEST(TaskPool, WaitingTasksGrowThePoolOnlyToItsMost) {
  TaskPool pool({2, 2ms, 30s, 6});
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool.post([released, &started, &ended] {
      ++started;
      released.wait();
      ++ended;
    }));
  }
  // Long enough for the watch to add a thread dozens of times over.
  std::size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, pool.threads());
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_LE(most, 6u);
  EXPECT_LE(started, 6);
  go.set_value();
  for (int i = 0; i < 1000 && ended < 40; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, 40);
  EXPECT_LE(pool.threads(), 6u);
}

TEST(TaskPool, ATaskWithoutAThreadIsRefusedNotThrown) {
  std::atomic<int> made{0};
  int allowed = 1;
  TaskPool pool({8, 10ms}, [&](std::function<void()> body) {
    if (made >= allowed) return false;
    ++made;
    std::thread(std::move(body)).detach();
    return true;
  });
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> first_ran{false};
  ASSERT_TRUE(pool.post([released, &first_ran] {
    first_ran = true;
    released.wait();
  }));
  while (!first_ran) std::this_thread::sleep_for(1ms);
  // The only thread is busy and no other can be made: refused, and what the
  // task held is let go.
  auto held = std::make_shared<int>(7);
  bool ran = false;
  EXPECT_FALSE(pool.post([held, &ran] { ran = true; }));
  EXPECT_EQ(held.use_count(), 1);
  go.set_value();
  // Once the thread is free again, tasks run on it.
  auto later = std::make_shared<std::promise<void>>();
  auto done = later->get_future();
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    taken = pool.post([later] { later->set_value(); });
    if (!taken) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(taken);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
  EXPECT_EQ(made, 1);
}

TEST(Runtime, RefusedTasksAreToldNotRun) {
  core::refuse_new_tasks(true);
  bool ran = false;
  EXPECT_FALSE(core::spawn([&ran] { ran = true; }));
  EXPECT_FALSE(core::spawn_blocking([&ran] { ran = true; }));
  EXPECT_FALSE(core::spawn_waiting([&ran] { ran = true; }));
  core::refuse_new_tasks(false);
  std::promise<void> done;
  EXPECT_TRUE(core::spawn([&done] { done.set_value(); }));
  done.get_future().wait();
  EXPECT_FALSE(ran);
}

// More tasks wait on the waiting pool than it may have threads: the task
// pool and the blocking pool still run theirs at once, and the waiting ones
// all run in turn once what they wait for comes.
TEST(Runtime, TasksThatWaitHoldUpNoOtherPool) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> started{0}, ended{0};
  const int waiting = 300;
  for (int i = 0; i < waiting; ++i) {
    ASSERT_TRUE(core::spawn_waiting([released, &started, &ended] {
      ++started;
      released.wait();
      ++ended;
    }));
  }
  for (int i = 0; i < 100 && started < 16; ++i) std::this_thread::sleep_for(10ms);
  for (auto spawn : {&core::spawn, &core::spawn_blocking}) {
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(spawn([&ran] { ran.set_value(); }));
    EXPECT_EQ(done.wait_for(1s), std::future_status::ready);
  }
  go.set_value();
  for (int i = 0; i < 1000 && ended < waiting; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, waiting);
}

TEST(Runtime, WaitForGivesWhatTheCallbackGets) {
  auto later = core::wait_for<int>([](std::function<void(int)> done) {
    std::thread([done] {
      std::this_thread::sleep_for(20ms);
      done(7);
    }).detach();
  });
  EXPECT_EQ(later, 7);
  EXPECT_EQ(core::wait_for<std::string>([](std::function<void(std::string)> done) { done("at once"); }), "at once");
}

}  // namespace
