/*
 * Runs a real download queue against a worker whose jobs block until the test supplies their
 * outcome. The queue's runner forwards each job to the hand worker, which records the start, wakes
 * a waiting test and sleeps until an outcome is stored under the job's id. One mutex and one
 * condition variable serve both the job threads and the test thread. TearDown waits for the queue
 * to become idle, so a test must end each job it lets start.
 */
#pragma once
// A download queue on the in-memory shell with a stand-in worker that each
// test drives by hand: a started job waits until the test ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "library/downloads/queue.hpp"
#include "library/games.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

namespace fs = std::filesystem;

// Stands in for the download worker: records starts and waits for the test.
class HandWorker {
 public:
  downloads::Outcome run(const downloads::Saved& saved, downloads::CancelFlag cancel, downloads::Wake wake) {
    std::unique_lock lock(m_);
    started_.push_back(saved.id);
    cancels_[saved.id] = cancel;
    wakes_[saved.id] = wake;
    cv_.notify_all();
    // The predicate is tested before sleeping, so an outcome stored before the job starts is not
    // missed: the job then returns at once. Erasing the entry afterwards makes a later job with
    // the same id wait for an outcome of its own.
    cv_.wait(lock, [&] { return outcomes_.count(saved.id) != 0; });
    auto it = outcomes_.find(saved.id);
    downloads::Outcome out = it->second;
    outcomes_.erase(it);
    return out;
  }
  // Ends the running job of `id` with `outcome`.
  void end(const std::string& id, downloads::Outcome outcome) {
    std::lock_guard lock(m_);
    outcomes_.insert_or_assign(id, std::move(outcome));
    // Several jobs and a test in wait_started can sleep on the same condition variable, so all are
    // woken and each checks its own predicate.
    cv_.notify_all();
  }
  // Counts the starts so far, not the jobs running now: after two starts and one end, two is still
  // reached. Returns false when the limit passes first.
  bool wait_started(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(m_);
    return started_;
  }
  // Call this after the job has started; for an unknown id the map lookup adds and returns a
  // default-constructed entry.
  downloads::Wake wake(const std::string& id) {
    std::lock_guard lock(m_);
    return wakes_[id];
  }
  downloads::CancelFlag cancel(const std::string& id) {
    std::lock_guard lock(m_);
    return cancels_[id];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, downloads::Outcome> outcomes_;
  std::map<std::string, downloads::CancelFlag> cancels_;
  std::map<std::string, downloads::Wake> wakes_;
};

// Runs a body that answers through a callback; the future hears the answer,
// whenever it comes.
template <class Body>
std::future<core::Result<core::Json>> answer_of(Body body) {
  // The callback shares ownership of the promise, so it can still answer after this function has
  // returned. A second answer would throw, as a promise takes one value.
  auto promise = std::make_shared<std::promise<core::Result<core::Json>>>();
  auto future = promise->get_future();
  body([promise](core::Result<core::Json> answer) { promise->set_value(std::move(answer)); });
  return future;
}

inline games::Installed record_of(const std::string& id, const std::string& version) {
  return games::Installed{id, version, id, "dist/index.html", std::nullopt, version, {}};
}

struct QueueTest : ::testing::Test {
  // Must stay the first member: root and app are initialised from it, in declaration order.
  TempDir tmp;
  fs::path root = tmp.path() / "data" / "games";
  platform::memory::MemoryApp app{tmp.path()};
  std::shared_ptr<games::Games> games;
  std::shared_ptr<downloads::Downloads> queue;
  HandWorker worker;

  void SetUp() override {
    auto loaded = games::Games::load_root(root);
    ASSERT_TRUE(loaded.ok());
    games = *loaded;
    make_queue();
  }
  void make_queue() {
    queue = std::make_shared<downloads::Downloads>(root, "http://dl.test/");
    // Set before the queue is handed to the app, so a job started through the app meets the hand
    // worker.
    queue->runner = [this](platform::App&, const downloads::Saved& s, downloads::CancelFlag c, downloads::Wake w) {
      return worker.run(s, std::move(c), std::move(w));
    };
    app.manage(queue);
    app.manage(games);
  }
  // The worker is declared last and so destroyed first; no job may still be inside its run by
  // then.
  void TearDown() override { queue->wait_until_idle(); }

  static downloads::Saved request(std::string id, std::string version = "1.0", bool automatic = false) {
    downloads::Saved s;
    s.id = std::move(id);
    s.version = std::move(version);
    s.automatic = automatic;
    return s;
  }
  std::future<downloads::Outcome> enqueue(downloads::Saved s) {
    auto reply = std::make_shared<std::promise<downloads::Outcome>>();
    auto f = reply->get_future();
    auto r = downloads::enqueue(app, std::move(s), [reply](downloads::Outcome o) { reply->set_value(std::move(o)); });
    // A refusal fails the test here. Tests that expect one call downloads::enqueue themselves.
    EXPECT_TRUE(r.ok()) << r.error();
    return f;
  }
  // game_install's body for this request: its answer, whenever it comes.
  std::future<core::Result<core::Json>> install(downloads::InstallRequest r) {
    return answer_of([&](downloads::InstallAnswer answer) { downloads::install(app, std::move(r), std::move(answer)); });
  }
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& s : queue->statuses()) ids.push_back(s.id + ":" + s.state);
    return ids;
  }
  std::vector<core::Json> download_events() {
    std::vector<core::Json> out;
    for (const auto& e : app.events())
      if (e.event == "game-download") out.push_back(e.payload);
    return out;
  }
  core::Json saved_file() {
    auto text = core::read_file(root / ".downloads.json");
    // JSON null stands for a missing file, which keeps it apart from the empty array that an
    // emptied queue saves.
    if (!text) return nullptr;
    return *core::parse_strict(*text);
  }
  // Waits until the queue is empty (all jobs ended and answered).
  void drain() {
    // Polls up to 500 times, 10 ms apart, so about five seconds, and then goes on even if jobs are
    // left.
    for (int i = 0; i < 500 && !queue->statuses().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue->wait_until_idle();
  }
};

}  // namespace test_support
