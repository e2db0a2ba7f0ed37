/*
 * Keeps the list of download jobs and drives each one from request to final answer. A request
 * enters through install or resume, enqueue adds it to the list or joins it to an existing job,
 * and pump hands queued jobs to a runner on a task of its own. The runner reports through set, and
 * its result goes to finish, which removes the job, answers the waiters and pumps again. The list
 * is shared under one mutex, so events and replies are sent after it is released.
 */
#include "library/downloads/queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "library/downloads/worker.hpp"
#include "library/games.hpp"
#include "library/names.hpp"
#include "platform/app.hpp"

namespace downloads {
namespace {

// Counts jobs in every state but Queued, so a job that is Waiting between tries still holds its
// place.
constexpr std::size_t kMaxActive = 2;
constexpr const char* kNotListed = "That isn't a game the Hub lists.";
constexpr const char* kNotADownload = "That isn't a download the Hub lists.";
constexpr const char* kLeaveFirst = "Leave the game first.";

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Checks only that each lead byte is followed by the right number of continuation bytes: C3 A9
// passes, while C3 at the end of the text fails because i + n passes the size.
bool loosely_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// True for an empty text, so the caller checks the length as well.
bool hex_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::shared_ptr<Downloads> queue_of(platform::App& app) { return app.state<Downloads>(); }

}  // namespace

const char* state_name(State state) {
  switch (state) {
    case State::Queued: return "queued";
    case State::Downloading: return "downloading";
    case State::Waiting: return "waiting";
    case State::Verifying: return "verifying";
    case State::Installing: return "installing";
  }
  return "queued";
}

// Scales a nominal wait: 5 seconds with `second` set to 10 ms gives 50 ms. The listener hears the
// unscaled 5 seconds.
std::chrono::milliseconds Pacing::of(std::chrono::seconds nominal) const {
  if (noticed) noticed(nominal);
  return second * nominal.count();
}

std::string base_from_environment() {
  std::string base = ZEPHRIN_DOWNLOADS_DEFAULT;
  if (const char* env = std::getenv("ZEPHRIN_DOWNLOADS_URL")) {
    std::string_view v(env);
    // A variable that is blank or malformed leaves the built-in base in place.
    bool has_text = std::any_of(v.begin(), v.end(), [](unsigned char c) { return !is_space(c); });
    if (has_text && loosely_utf8(v)) base = std::string(v);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::shared_ptr<Downloads> Downloads::create(fs::path root) {
  return std::make_shared<Downloads>(std::move(root), base_from_environment());
}

Downloads::Downloads(fs::path root, std::string base)
    : runner(&downloads::run), root_(std::move(root)), base_(std::move(base)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

bool Downloads::busy(const std::string& id) const {
  std::lock_guard lock(m_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.saved.id == id; });
}

std::vector<Status> Downloads::statuses() const {
  std::lock_guard lock(m_);
  std::vector<Status> out;
  for (const Job& j : jobs_) out.push_back(status_of(j));
  return out;
}

Status Downloads::status_of(const Job& job) const {
  return Status{job.saved.id, job.saved.version, state_name(job.state), job.received, job.total, std::nullopt};
}

// The caller holds m_. Only the request itself is written, not its state or byte counts, so a job
// read back at the next start begins as Queued.
core::Status Downloads::save_locked() const {
  core::Json list = core::Json::array();
  for (const Job& j : jobs_) list.push_back(to_json(j.saved));
  // After a failed write the queue goes on in memory.
  return writer(root_ / ".downloads.json", core::pretty(list));
}

std::optional<platform::Progress> Downloads::dock_locked() const {
  std::vector<DockJob> view;
  for (const Job& j : jobs_) view.push_back({j.state, j.received, j.total});
  return dock_progress(view);
}

void Downloads::task_started() {
  std::lock_guard lock(tasks_m_);
  ++tasks_;
}

// The count drops under the same lock that wait_until_idle tests it with, so the wake-up for zero
// can't be missed.
void Downloads::task_ended() {
  std::lock_guard lock(tasks_m_);
  if (--tasks_ == 0) tasks_cv_.notify_all();
}

void Downloads::wait_until_idle() {
  std::unique_lock lock(tasks_m_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

// Jobs without a known total add nothing to the sums. With one job at 50 of 200 and another of
// unknown size, the bar shows 100 * 50 / 200 = 25. The unknown one still counts for the paused
// state: the bar pauses only if it waits too.
platform::Progress dock_progress(const std::vector<DockJob>& jobs) {
  using P = platform::Progress;
  if (jobs.empty()) return P{P::State::None, std::nullopt};
  std::uint64_t received = 0, total = 0;
  bool all_waiting = true;
  for (const DockJob& j : jobs) {
    if (j.total) {
      received += j.received;
      total += *j.total;
    }
    if (j.state != State::Waiting) all_waiting = false;
  }
  if (total == 0) return P{P::State::Indeterminate, std::nullopt};
  // Capped, since a job may report more bytes than its announced total.
  std::uint64_t percent = std::min<std::uint64_t>(100, 100 * received / total);
  return P{all_waiting ? P::State::Paused : P::State::Normal, percent};
}

// Labels that are not game ids need at least one dash, with letters or digits on both sides of
// each. "a-" fails because the part after the dash is empty, and "a--b" because the middle one is,
// unless valid_id takes them.
bool valid_notes_label(std::string_view label) {
  if (label.empty() || games::valid_id(label)) return true;
  if (label.find('-') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = label.find('-', start);
    std::string_view part = label.substr(start, dash == std::string_view::npos ? label.npos : dash - start);
    if (part.empty()) return false;
    for (unsigned char c : part) {
      if (!std::isalnum(c)) return false;
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

// Success means the request is in the list, not that the download worked; that outcome reaches
// `reply`. On a refusal the reply is dropped uncalled, so the caller has to report the error
// itself.
core::Status enqueue(platform::App& app, Saved saved, Reply reply) {
  auto q = queue_of(app);
  if (!q) return core::fail("The download queue isn't ready.");
  Status queued;
  {
    std::unique_lock lock(q->m_);
    auto it = std::find_if(q->jobs_.begin(), q->jobs_.end(), [&](const Job& j) { return j.saved.id == saved.id; });
    if (it != q->jobs_.end()) {
      if (it->saved.version != saved.version) {
        return core::fail("Version " + it->saved.version + " of this game is already downloading.");
      }
      // The job stays automatic only if both requests are. Once a user asks for it, pump may start
      // it while a game runs, though its place in the list does not change.
      it->saved.automatic = it->saved.automatic && saved.automatic;
      if (reply) it->waiters.push_back(std::move(reply));
      q->save_locked();
      // pump locks the same mutex, which is not recursive, so it has to be released first.
      lock.unlock();
      pump(app);
      return {};
    }
    Job job;
    job.saved = std::move(saved);
    if (reply) job.waiters.push_back(std::move(reply));
    auto place = q->jobs_.end();
    // A user's request goes ahead of the first automatic job still queued: with A downloading and
    // B automatic and queued, a new C gives A, C, B. Among themselves, users' requests keep their
    // order.
    if (!job.saved.automatic) {
      place = std::find_if(q->jobs_.begin(), q->jobs_.end(),
                           [](const Job& j) { return j.saved.automatic && j.state == State::Queued; });
    }
    place = q->jobs_.insert(place, std::move(job));
    q->save_locked();
    // Copied under the lock, because `place` may no longer be valid once another thread changes
    // the list.
    queued = q->status_of(*place);
  }
  emit(app, queued);
  pump(app);
  return {};
}

void pump(platform::App& app) {
  auto q = queue_of(app);
  if (!q) return;
  std::optional<std::string> running;
  // Asked before the queue's lock is taken, so the registry is not called while it is held.
  if (auto g = app.state<games::Games>()) running = g->running();

  std::vector<Saved> not_started;
  {
    std::lock_guard lock(q->m_);
    std::size_t active =
        std::count_if(q->jobs_.begin(), q->jobs_.end(), [](const Job& j) { return j.state != State::Queued; });
    for (Job& job : q->jobs_) {
      if (active >= kMaxActive) break;
      if (job.state != State::Queued) continue;
      // Skips rather than stops, so that a user's request further down can still start.
      if (running && job.saved.automatic) continue;
      // Leaves Queued before the task exists and under the lock, so a second pump can't start the
      // same job again.
      job.state = State::Downloading;
      ++active;
      // Counted before the spawn: otherwise wait_until_idle could see zero while a task is about
      // to run.
      q->task_started();
      // A job waits on the site and between its tries.
      bool started = core::spawn_waiting([&app, q, saved = job.saved, cancel = job.cancel, wake = job.wake] {
        Outcome outcome = q->runner(app, saved, cancel, wake);
        // finish ends with a pump that may count the next task. Taking this one off only
        // afterwards keeps the count above zero from one job to the next.
        finish(app, saved, std::move(outcome));
        q->task_ended();
      });
      if (!started) {
        q->task_ended();
        // finish needs the lock held here, so jobs that failed to start are collected and ended
        // after the loop.
        not_started.push_back(job.saved);
      }
    }
  }
  // A job whose task could not start ends as failed, like any other.
  for (const Saved& saved : not_started) finish(app, saved, core::fail(std::string(core::kCannotStart)));
}

void set(platform::App& app, const std::string& id, const Change& change) {
  auto q = queue_of(app);
  if (!q) return;
  Status status;
  {
    std::lock_guard lock(q->m_);
    auto it = std::find_if(q->jobs_.begin(), q->jobs_.end(), [&](const Job& j) { return j.saved.id == id; });
    // A change for a job that has already left the list is ignored.
    if (it == q->jobs_.end()) return;
    switch (change.kind) {
      case Change::Kind::Progress:
      case Change::Kind::AssemblyProgress:
        it->received = change.received;
        it->total = change.total;
        break;
      case Change::Kind::Reset:
        it->received = 0;
        it->total.reset();
        break;
      case Change::Kind::Waiting: it->state = State::Waiting; break;
      case Change::Kind::Downloading: it->state = State::Downloading; break;
      case Change::Kind::Verifying: it->state = State::Verifying; break;
      case Change::Kind::Installing: it->state = State::Installing; break;
      // Returns before the emit, since nothing in the status has changed.
      case Change::Kind::KeepPartial: it->keep_partial = true; return;
    }
    status = q->status_of(*it);
  }
  emit(app, status);
}

// Takes the lock twice, with the file removal in between: first to read keep_partial, then to take
// the job out and save the list. A job that has vanished meanwhile still gets a last status, with
// zero bytes received.
void finish(platform::App& app, const Saved& saved, Outcome outcome) {
  auto q = queue_of(app);
  if (!q) return;
  // The partial download goes first: on a full disk its space is what lets
  // the queue's file be rewritten without the job.
  fs::path partial = q->root_ / saved.id / ".download";
  bool keep = false;
  {
    std::lock_guard lock(q->m_);
    auto it = std::find_if(q->jobs_.begin(), q->jobs_.end(), [&](const Job& j) { return j.saved.id == saved.id; });
    keep = it != q->jobs_.end() && it->keep_partial;
  }
  if (!outcome.ok() && !keep) {
    std::error_code ec;
    fs::remove(partial / (saved.version + ".part"), ec);
    fs::remove(partial / (saved.version + ".json"), ec);
  }
  std::optional<Job> job;
  core::Status stored;
  {
    std::lock_guard lock(q->m_);
    auto it = std::find_if(q->jobs_.begin(), q->jobs_.end(), [&](const Job& j) { return j.saved.id == saved.id; });
    if (it != q->jobs_.end()) {
      // Moved out of the list so that its waiters can be answered without the lock.
      job = std::move(*it);
      q->jobs_.erase(it);
    }
    stored = q->save_locked();
  }
  ::rmdir(partial.c_str());  // only when empty
  if (!stored) {
    // The job is gone from memory all the same; the file may still list it.
    std::fprintf(stderr, "Couldn't save the download queue: %s\n", stored.error().c_str());
  }

  Status last{saved.id, saved.version, "done", 0, std::nullopt, std::nullopt};
  if (job) {
    last.received = job->received;
    last.total = job->total;
  }
  if (!outcome.ok()) {
    // The exact text "cancelled" is what tells a cancellation from a failure; any other error text
    // is passed on to the pages.
    if (outcome.error() == "cancelled") {
      last.state = "cancelled";
    } else {
      last.state = "failed";
      last.error = outcome.error();
    }
  }
  emit(app, last);
  if (job) {
    // By now the job is out of the list, so a waiter that asks for the same game again gets a new
    // job rather than joining this one.
    for (Reply& r : job->waiters) r(outcome);
  }
  pump(app);
}

void emit(platform::App& app, const Status& status) {
  app.emit("game-download", to_json(status));
  if (!app.has_window("main")) return;
  auto q = queue_of(app);
  if (!q) return;
  std::optional<platform::Progress> bar;
  {
    std::lock_guard lock(q->m_);
    // Computed from the whole list as it stands now, not from `status`: after the last job is
    // removed this clears the bar.
    bar = q->dock_locked();
  }
  if (bar) (void)app.set_progress("main", *bar);
}

void cancel(platform::App& app, const std::string& id) {
  auto q = queue_of(app);
  if (!q) return;
  std::optional<Job> removed;
  {
    std::lock_guard lock(q->m_);
    auto it = std::find_if(q->jobs_.begin(), q->jobs_.end(), [&](const Job& j) { return j.saved.id == id; });
    if (it == q->jobs_.end()) return;
    if (it->state != State::Queued) {
      // The flag is set before the signal, so a worker that wakes up finds it. The job stays in
      // the list until its runner returns and finish removes it.
      it->cancel->store(true, std::memory_order_seq_cst);
      it->wake->notify();
      return;
    }
    removed = std::move(*it);
    q->jobs_.erase(it);
    q->save_locked();
  }
  emit(app, Status{removed->saved.id, removed->saved.version, "cancelled", 0, std::nullopt, std::nullopt});
  for (Reply& r : removed->waiters) r(Outcome(core::fail("cancelled")));
}

// Reads the saved list, then sweeps the game folders, and queues only at the end. Enqueuing starts
// jobs, and the sweep must not run among files that a started job is writing.
void resume(platform::App& app) {
  auto q = queue_of(app);
  if (!q) return;
  const fs::path& root = q->root();
  std::vector<Saved> kept;
  if (auto text = core::read_file(root / ".downloads.json")) {
    if (auto list = core::parse_strict(*text); list && list->is_array()) {
      std::vector<Saved> read;
      bool whole = true;
      for (const core::Json& item : *list) {
        auto saved = read_saved(item);
        if (!saved) {
          // One record that can't be read discards the whole list, while an invalid id or version
          // below drops just that record.
          whole = false;
          break;
        }
        read.push_back(std::move(*saved));
      }
      if (whole) {
        for (Saved& s : read) {
          if (games::valid_id(s.id) && games::valid_version(s.version)) kept.push_back(std::move(s));
        }
      }
    }
  }

  std::error_code ec;
  fs::directory_iterator games_dir(root, ec);
  if (!ec) {
    for (const fs::directory_entry& entry : games_dir) {
      fs::path game = entry.path();
      std::string name = core::utf8_lossy(game.filename().string());
      std::error_code ignore;
      // These two are removed from every game folder, whether or not a saved request names the
      // game.
      fs::remove(game / ".download.zip", ignore);
      fs::remove_all(game / ".unpacking", ignore);
      fs::path partial = game / ".download";
      std::error_code list_ec;
      fs::directory_iterator parts(partial, list_ec);
      if (list_ec) continue;
      for (const fs::directory_entry& part : parts) {
        std::string file = part.path().filename().string();
        // A saved request for version 1.2 keeps 1.2.part and 1.2.json in its own game's folder;
        // other files there are deleted.
        bool owned = std::any_of(kept.begin(), kept.end(), [&](const Saved& s) {
          return s.id == name && (file == s.version + ".part" || file == s.version + ".json");
        });
        if (!owned) ::unlink(part.path().c_str());
      }
      ::rmdir(partial.c_str());
    }
  }

  // No reply is passed, as the callers of the last run are gone. If the list names one game with
  // two versions, the first is kept and the second refused.
  for (Saved& s : kept) (void)enqueue(app, std::move(s));
}

void install(platform::App& app, InstallRequest request, InstallAnswer answer) {
  if (!games::valid_id(request.id) || !games::valid_version(request.version)) return answer(core::fail(kNotListed));
  auto q = queue_of(app);
  if (!q) return answer(core::fail("The download queue isn't ready."));
  if (request.source) {
    // The closing slash matters: without it, the id "abc" would also accept addresses under
    // "abcd".
    std::string prefix = q->base() + "/games/" + request.id + "/";
    const Source& s = *request.source;
    if (s.url.compare(0, prefix.size(), prefix) != 0 || s.url.size() < prefix.size() || s.sha256.size() != 64 ||
        !hex_digits(s.sha256)) {
      return answer(core::fail(kNotADownload));
    }
  }
  if (auto g = app.state<games::Games>()) {
    // A version that is ready is answered at once and never enters the queue.
    if (auto ready = g->ready(request.id); ready && ready->version == request.version) {
      return answer(games::to_json(*ready));
    }
    // Refuses only the version that is installed and running now; another version of a running
    // game may still be queued.
    if (g->is_running(request.id) && g->installed_version(request.id) == request.version) {
      return answer(core::fail(kLeaveFirst));
    }
  }
  std::string notes_prefix = "/api/hosted-notes/" + request.id + "/";
  Saved saved;
  saved.id = request.id;
  saved.version = request.version;
  saved.source = request.source;
  saved.automatic = request.automatic;
  // Notes that don't fit are left out without failing the install. A path has to lie under this
  // game's own prefix, and ".." is refused anywhere in it, even inside a name.
  for (auto& [label, path] : request.notes) {
    if (!valid_notes_label(label)) continue;
    if (path.compare(0, notes_prefix.size(), notes_prefix) != 0 || path.find("..") != std::string::npos) continue;
    saved.notes[label] = path;
  }
  // The job answers the caller when it ends; nothing waits for it here.
  Reply reply = [answer](Outcome outcome) {
    if (!outcome) return answer(core::fail(outcome.error()));
    answer(games::to_json(*outcome));
  };
  // A refused request never stored its reply, so answering here does not make a second call.
  if (auto queued = enqueue(app, std::move(saved), std::move(reply)); !queued) answer(core::fail(queued.error()));
}

}  // namespace downloads
