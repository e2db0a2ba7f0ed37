#pragma once
// The download queue: requests of pages checked, joined and kept in order;
// at most two jobs run at a time; every change reaches the pages as
// "game-download" and the main window's progress bar. The list is kept in
// <games root>/.downloads.json so that unfinished requests resume at the
// next start.
//
// One lock guards the list. It is held for short list work and for the
// rewrite of .downloads.json, never while emitting, waiting for a worker or
// taking another lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "library/downloads/records.hpp"
#include "library/installed.hpp"
#include "platform/types.hpp"

namespace platform {
class App;
}

namespace downloads {

namespace fs = std::filesystem;

enum class State : std::uint8_t { Queued = 0, Downloading = 1, Waiting = 2, Verifying = 3, Installing = 4 };

const char* state_name(State state);

using Outcome = core::Result<games::Installed>;
// The reply to a caller waiting for a job's end: called once, with the
// outcome, from the thread that ends the job; it must not wait there.
using Reply = std::function<void(Outcome)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Wake = std::shared_ptr<core::WakeSignal>;

struct Job {
  Saved saved;
  State state = State::Queued;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::vector<Reply> waiters;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  Wake wake = std::make_shared<core::WakeSignal>();
  // The partial download is whole, and stays when the job fails: only its
  // check could not run.
  bool keep_partial = false;
};

// One change a worker reports through downloads::set.
struct Change {
  enum class Kind { Progress, AssemblyProgress, Reset, Waiting, Downloading, Verifying, Installing, KeepPartial };
  Kind kind;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;

  static Change progress(std::uint64_t received, std::optional<std::uint64_t> total) {
    return {Kind::Progress, received, total};
  }
  static Change assembly(std::uint64_t received, std::uint64_t total) {
    return {Kind::AssemblyProgress, received, total};
  }
  static Change reset() { return {Kind::Reset, 0, std::nullopt}; }
  static Change waiting() { return {Kind::Waiting, 0, std::nullopt}; }
  static Change downloading() { return {Kind::Downloading, 0, std::nullopt}; }
  static Change verifying() { return {Kind::Verifying, 0, std::nullopt}; }
  static Change installing() { return {Kind::Installing, 0, std::nullopt}; }
  // The partial file is whole and outlives a failure of the job (the pages
  // see no change).
  static Change keep_partial() { return {Kind::KeepPartial, 0, std::nullopt}; }
};

// The body of one running job: the request, its cancel flag and wake-up
// signal in; the installed record or an error text ("cancelled") out.
using Runner = std::function<Outcome(platform::App&, const Saved&, CancelFlag, Wake)>;

// The waits of the worker and the assembly. Every wait of n seconds lasts
// n × `second`; tests shorten the second. `noticed`, when set, hears every
// wait's nominal length before it starts.
struct Pacing {
  std::chrono::milliseconds second{1000};
  std::function<void(std::chrono::seconds)> noticed;
  std::chrono::milliseconds of(std::chrono::seconds nominal) const;
};

// The base of the download host: ZEPHRIN_DOWNLOADS_URL when it holds a
// character that is not white space (used unchanged), else the built-in
// one; every trailing '/' removed.
std::string base_from_environment();

class Downloads {
 public:
  // The queue of the games folder `root`, with the base from the environment.
  static std::shared_ptr<Downloads> create(fs::path root);
  Downloads(fs::path root, std::string base);

  const fs::path& root() const { return root_; }
  const std::string& base() const { return base_; }

  // True when a job of this game is in the list, in any state.
  bool busy(const std::string& id) const;
  // The status of every job, in list order.
  std::vector<Status> statuses() const;

  // What a started job runs; the download worker unless a test replaces it
  // (set it before the first job starts).
  Runner runner;
  Pacing pacing;
  // How .downloads.json is written (tests play a full disk with it; set it
  // while no job ends).
  std::function<core::Status(const fs::path&, std::string_view)> writer = &core::write_atomic;
  // How the worker hashes a partial file that is whole already (tests play
  // a read error with it); empty: it reads the file.
  std::function<core::Result<std::string>(const fs::path&)> hash_whole;

  // Waits until no job task is running any more (their last step, the pump
  // after a finish, included).
  void wait_until_idle();

 private:
  friend core::Status enqueue(platform::App&, Saved, Reply);
  friend void pump(platform::App&);
  friend void set(platform::App&, const std::string&, const Change&);
  friend void finish(platform::App&, const Saved&, Outcome);
  friend void emit(platform::App&, const Status&);
  friend void cancel(platform::App&, const std::string&);

  Status status_of(const Job& job) const;
  core::Status save_locked() const;  // rewrites .downloads.json; the lock is held
  std::optional<platform::Progress> dock_locked() const;
  void task_started();
  void task_ended();

  fs::path root_;
  std::string base_;
  mutable std::mutex m_;
  std::vector<Job> jobs_;

  std::mutex tasks_m_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

// The main window's progress bar for a list of jobs: none for an empty
// list, indeterminate without known totals, else the integer percentage,
// paused when every job waits.
struct DockJob {
  State state;
  std::uint64_t received;
  std::optional<std::uint64_t> total;
};
platform::Progress dock_progress(const std::vector<DockJob>& jobs);

// Queues a request (or joins the job of the same version); the refusal text
// when another version of the game is in the list.
core::Status enqueue(platform::App& app, Saved saved, Reply reply = nullptr);
// Starts queued jobs while fewer than two are active; automatic ones wait
// while a game runs.
void pump(platform::App& app);
// Applies a worker's change to the job of this game and emits its status.
void set(platform::App& app, const std::string& id, const Change& change);
// Ends the job of this game: removes it, cleans up after a failure, emits
// the last status, answers every waiter and pumps.
void finish(platform::App& app, const Saved& saved, Outcome outcome);
// Sends a status to the pages and refreshes the main window's progress bar.
void emit(platform::App& app, const Status& status);
// Cancels the job of this game: a queued one ends at once, a running one is
// told through its flag and wake-up signal.
void cancel(platform::App& app, const std::string& id);
// Re-queues the saved requests at start-up and removes partial files that no
// saved request owns.
void resume(platform::App& app);

// The checks and the body of game_install: `answer` hears the installed
// record's page form once the job has ended, or an error text. It is called
// before install() returns, or later from the thread that ends the job; no
// thread waits for the job meanwhile.
struct InstallRequest {
  std::string id;
  std::string version;
  std::optional<Source> source;
  bool automatic = false;
  std::map<std::string, std::string> notes;
};
using InstallAnswer = std::function<void(core::Result<core::Json>)>;
void install(platform::App& app, InstallRequest request, InstallAnswer answer);

// A release-notes label the queue keeps: empty, a valid game id, or parts of
// ASCII letters and digits joined by single '-'.
bool valid_notes_label(std::string_view label);

}  // namespace downloads
