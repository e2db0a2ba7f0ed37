/*
 * Checks how the download queue orders, joins, cancels, saves and resumes jobs, along with the
 * install and remove commands and a few plain functions beside them. Most tests enqueue jobs, wait
 * until they are inside the hand worker, compare states, events and the saved file, then end the
 * jobs and drain the queue. The wait matters because jobs run on threads of their own, and the
 * drain because the last event and save may come after a job's answer. The resume tests write the
 * saved file first and then start the queue from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "library/downloads/commands.hpp"
#include "library/downloads/queue.hpp"
#include "library/installed.hpp"
#include "queue_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::Saved;
using test_support::QueueTest;
using test_support::record_of;
using P = platform::Progress;

// Expected payloads go through the same to_json as the real events, so this helper can't notice a
// changed JSON form; the literal text in the first test does that.
core::Json status_json(const char* id, const char* version, const char* state, std::uint64_t received,
                       std::optional<std::uint64_t> total, std::optional<std::string> error = std::nullopt) {
  return downloads::to_json(downloads::Status{id, version, state, received, total, error});
}

TEST_F(QueueTest, TwoJobsRunAndTheThirdWaitsItsTurn) {
  auto a = enqueue(request("a"));
  auto b = enqueue(request("b"));
  auto c = enqueue(request("c"));
  ASSERT_TRUE(worker.wait_started(2));
  EXPECT_EQ(order(), (std::vector<std::string>{"a:downloading", "b:downloading", "c:queued"}));
  // Each job starts on a thread of its own, in either order.
  EXPECT_THAT(worker.started(), testing::UnorderedElementsAre("a", "b"));

  // Ending b frees one of the two running places, so c becomes the third start. The finished job
  // leaves the list and the others keep their order.
  worker.end("b", record_of("b", "1.0"));
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.get().value(), record_of("b", "1.0"));
  ASSERT_TRUE(worker.wait_started(3));
  EXPECT_EQ(order(), (std::vector<std::string>{"a:downloading", "c:downloading"}));

  worker.end("a", record_of("a", "1.0"));
  EXPECT_EQ(a.get().value(), record_of("a", "1.0"));
  worker.end("c", core::fail("The site couldn't send this game (404 Not Found)."));
  EXPECT_EQ(c.get().error(), "The site couldn't send this game (404 Not Found).");
  drain();
  auto events = download_events();
  // The first event is a being queued and the last is c failing, so the error text reaches both
  // the caller and the event. The number in between is only bounded from below.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0], status_json("a", "1.0", "queued", 0, std::nullopt));
  EXPECT_EQ(events.back(), status_json("c", "1.0", "failed", 0, std::nullopt,
                                       "The site couldn't send this game (404 Not Found)."));
  // Compared as text, this fixes the order of the keys and shows that unset values are written as
  // null rather than left out.
  EXPECT_EQ(core::compact(events[0]), R"({"id":"a","version":"1.0","state":"queued","received":0,"total":null,"error":null})");
  EXPECT_EQ(saved_file(), core::Json::array());
}

TEST_F(QueueTest, UserJobsGoBeforeQueuedAutomaticOnes) {
  // Two running jobs keep the rest queued.
  enqueue(request("r1"));
  enqueue(request("r2"));
  ASSERT_TRUE(worker.wait_started(2));
  enqueue(request("auto1", "1.0", true));
  enqueue(request("user1"));
  enqueue(request("auto2", "1.0", true));
  enqueue(request("user2"));
  // Each user job goes in front of the first queued automatic one but behind earlier user jobs.
  // Here user1 passes auto1, auto2 joins the end, and user2 lands between user1 and auto1.
  EXPECT_EQ(order(), (std::vector<std::string>{"r1:downloading", "r2:downloading", "user1:queued", "user2:queued",
                                               "auto1:queued", "auto2:queued"}));
  // The file keeps the same order.
  auto file = saved_file();
  ASSERT_EQ(file.size(), 6u);
  EXPECT_EQ(file[2]["id"], "user1");
  EXPECT_EQ(file[5]["id"], "auto2");
  // Four of these jobs haven't started yet. Their outcomes are stored in advance, so each returns
  // as soon as it gets its turn.
  for (const char* id : {"r1", "r2", "user1", "user2", "auto1", "auto2"}) worker.end(id, core::fail("cancelled"));
  drain();
}

TEST_F(QueueTest, UserJobBehindRunningAutomaticJobsGoesToTheEnd) {
  enqueue(request("auto1", "1.0", true));
  ASSERT_TRUE(worker.wait_started(1));
  enqueue(request("user1"));
  // Only queued automatic jobs are overtaken; a running one keeps its place. No wait is needed
  // before this check, since a job given a free place counts as downloading by the time enqueue
  // returns.
  EXPECT_EQ(order(), (std::vector<std::string>{"auto1:downloading", "user1:downloading"}));
  worker.end("auto1", core::fail("cancelled"));
  worker.end("user1", core::fail("cancelled"));
  drain();
}

TEST_F(QueueTest, AJoinAnswersBothCallersAndTurnsTheJobIntoAUserJob) {
  auto first = enqueue(request("g", "2.0", true));
  ASSERT_TRUE(worker.wait_started(1));
  EXPECT_EQ(saved_file()[0]["auto"], true);
  std::size_t events_before = download_events().size();
  // Same id and version as the running job, so the request joins it instead of adding an entry.
  // The automatic flag goes from true to false, and that change is saved at once although no event
  // is sent.
  auto second = enqueue(request("g", "2.0", false));
  EXPECT_EQ(download_events().size(), events_before);  // a join sends nothing
  EXPECT_EQ(queue->statuses().size(), 1u);
  EXPECT_EQ(saved_file()[0]["auto"], false);
  worker.end("g", record_of("g", "2.0"));
  // One outcome from one worker run answers both futures.
  EXPECT_EQ(first.get().value(), record_of("g", "2.0"));
  EXPECT_EQ(second.get().value(), record_of("g", "2.0"));
  EXPECT_EQ(worker.started().size(), 1u);
  drain();
}

TEST_F(QueueTest, AnotherVersionOfAQueuedGameIsRefused) {
  enqueue(request("g", "2.0"));
  auto refused = downloads::enqueue(app, request("g", "3.0"));
  // The message names the version already in the queue, 2.0, not the one asked for. A game has at
  // most one job, whatever the version.
  EXPECT_EQ(refused.error(), "Version 2.0 of this game is already downloading.");
  worker.wait_started(1);
  worker.end("g", core::fail("cancelled"));
  drain();
}

TEST_F(QueueTest, AutomaticJobsWaitWhileAGameRuns) {
  // Any running game holds automatic jobs back, not just the game they would update.
  games->set_running("other");
  enqueue(request("auto1", "1.0", true));
  enqueue(request("user1"));
  ASSERT_TRUE(worker.wait_started(1));
  // Leaves time for auto1 to start wrongly; the check below is for something that must not happen,
  // so there is nothing to wait on.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(order(), (std::vector<std::string>{"user1:downloading", "auto1:queued"}));

  // Arguments without an id report that no game is running. The command must also start the jobs
  // held back, as nothing else here would get auto1 going.
  core::Json no_id = core::Json::object();
  dispatch::Args none(no_id, "game_running");
  EXPECT_EQ(downloads::game_running(app, none).value(), nullptr);
  ASSERT_TRUE(worker.wait_started(2));
  EXPECT_EQ(order(), (std::vector<std::string>{"user1:downloading", "auto1:downloading"}));
  worker.end("auto1", core::fail("cancelled"));
  worker.end("user1", core::fail("cancelled"));
  drain();
}

TEST_F(QueueTest, CancelOfAQueuedJob) {
  enqueue(request("a"));
  enqueue(request("b"));
  auto c = enqueue(request("c"));
  ASSERT_TRUE(worker.wait_started(2));
  downloads::cancel(app, "c");
  // The answer has to come without the worker, because c never started and both running jobs are
  // still blocked.
  ASSERT_EQ(c.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(c.get().error(), "cancelled");
  EXPECT_EQ(download_events().back(), status_json("c", "1.0", "cancelled", 0, std::nullopt));
  auto file = saved_file();
  // The cancelled job is gone from the file too, so a restart would resume only a and b.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1]["id"], "b");
  worker.end("a", core::fail("cancelled"));
  worker.end("b", core::fail("cancelled"));
  drain();
}

TEST_F(QueueTest, CancelOfARunningJobWaitsForTheWorker) {
  auto a = enqueue(request("a"));
  ASSERT_TRUE(worker.wait_started(1));
  // Gives the job figures before the cancel, so the final event can show that 40 of 100 are kept
  // rather than reset.
  downloads::set(app, "a", downloads::Change::progress(40, 100));
  std::size_t events_before = download_events().size();
  downloads::cancel(app, "a");
  EXPECT_TRUE(worker.cancel("a")->load());
  // A zero limit makes this a poll: it returns true only if the wake signal has already been
  // given.
  EXPECT_TRUE(worker.wake("a")->wait_for(0ms));  // the signal was given
  EXPECT_EQ(download_events().size(), events_before);  // nothing visible yet
  // Cancelling a running job is a request. The caller hears nothing until the worker returns, so
  // the short wait has to time out.
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
  worker.end("a", core::fail("cancelled"));
  EXPECT_EQ(a.get().error(), "cancelled");
  drain();
  EXPECT_EQ(download_events().back(), status_json("a", "1.0", "cancelled", 40, 100));
}

TEST_F(QueueTest, AFailedJobLeavesNoPartialFiles) {
  fs::create_directories(root / "a" / ".download");
  // The files are named after the version, as the queue expects of a 1.0 job. The hand worker
  // writes none itself, so the test puts them there.
  for (const char* f : {"1.0.part", "1.0.json"}) std::ofstream(root / "a" / ".download" / f) << "x";
  auto a = enqueue(request("a"));
  ASSERT_TRUE(worker.wait_started(1));
  worker.end("a", core::fail("boom"));
  EXPECT_EQ(a.get().error(), "boom");
  drain();
  EXPECT_FALSE(fs::exists(root / "a" / ".download"));
}

// A disk that is full while the job's partial download takes its space: the
// queue's file can be saved only once that is gone. Saving first would keep
// the failed job in the file, and the next start would download it again.
TEST_F(QueueTest, AJobThatFailedForLackOfSpaceIsNotQueuedAgain) {
  fs::path part = root / "a" / ".download" / "1.0.part";
  queue->writer = [part](const fs::path& target, std::string_view bytes) -> core::Status {
    if (fs::exists(part)) return core::fail("No space left on device");
    return core::write_atomic(target, bytes);
  };
  auto a = enqueue(request("a"));
  ASSERT_TRUE(worker.wait_started(1));
  // The part file doesn't exist yet, so the first save succeeds and the job is on disk. Without
  // that, the empty array at the end wouldn't show that the job was removed.
  ASSERT_EQ(saved_file().size(), 1u);
  fs::create_directories(part.parent_path());
  std::ofstream(part) << "most of the disk";
  worker.end("a", core::fail("No space left on device"));
  EXPECT_EQ(a.get().error(), "No space left on device");
  drain();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(saved_file(), core::Json::array());  // the next start resumes nothing
}

TEST_F(QueueTest, AQueueThatCannotBeSavedAtTheEndOfAJobSaysSo) {
  auto a = enqueue(request("a"));
  ASSERT_TRUE(worker.wait_started(1));
  // Replaced only once the job is running, so the save made on enqueue still works and just the
  // one at the job's end fails.
  queue->writer = [](const fs::path&, std::string_view) -> core::Status {
    return core::fail("No space left on device");
  };
  // Capturing starts before the job ends, as the message is written while the queue finishes it.
  // The drain comes before reading the text for the same reason.
  testing::internal::CaptureStderr();
  worker.end("a", core::fail("boom"));
  EXPECT_EQ(a.get().error(), "boom");
  drain();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Couldn't save the download queue: No space left on device\n"), std::string::npos) << err;
  // Gone from memory all the same.
  EXPECT_TRUE(queue->statuses().empty());
  EXPECT_EQ(download_events().back(), status_json("a", "1.0", "failed", 0, std::nullopt, "boom"));
}

TEST(DockProgress, FiguresOfTheList) {
  using downloads::State;
  struct Case {
    std::vector<downloads::DockJob> jobs;
    P expected;
  };
  // Figures are summed over jobs with a known total: 50 of 200 gives 25, and 100 of 100 with 0 of
  // 300 also gives 25. Waiting jobs alone show as paused, but one queued job beside them keeps the
  // bar normal. A missing or zero total leaves nothing to divide by, so the bar is indeterminate.
  // Percentages round down, 2 of 3 giving 66, and stop at 100 even when 500 of 100 is reported.
  std::vector<Case> cases = {
      {{}, P{P::State::None, std::nullopt}},
      {{{State::Downloading, 50, 200}, {State::Queued, 0, std::nullopt}}, P{P::State::Normal, 25}},
      {{{State::Waiting, 50, 200}, {State::Queued, 0, std::nullopt}}, P{P::State::Normal, 25}},
      {{{State::Waiting, 100, 100}, {State::Waiting, 0, 300}}, P{P::State::Paused, 25}},
      {{{State::Downloading, 10, std::nullopt}, {State::Queued, 0, std::nullopt}}, P{P::State::Indeterminate, std::nullopt}},
      {{{State::Downloading, 5, 0}}, P{P::State::Indeterminate, std::nullopt}},
      {{{State::Downloading, 2, 3}}, P{P::State::Normal, 66}},
      {{{State::Downloading, 500, 100}}, P{P::State::Normal, 100}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(downloads::dock_progress(cases[i].jobs), cases[i].expected) << "case " << i;
  }
}

TEST_F(QueueTest, TheMainWindowShowsTheWholeList) {
  platform::WindowSpec main;
  main.label = "main";
  main.url = "zephrin://localhost/";
  // Progress is read from the app after this window exists; the queue's figures are shown on the
  // window labelled main.
  ASSERT_TRUE(app.create_window(main).ok());
  enqueue(request("a"));
  enqueue(request("b"));
  enqueue(request("c"));
  ASSERT_TRUE(worker.wait_started(2));
  downloads::set(app, "a", downloads::Change::progress(50, 200));
  // Only a has a total, so b and c don't count towards the figure: 50 of 200 is 25.
  EXPECT_EQ(app.progress(), (P{P::State::Normal, 25}));
  downloads::set(app, "a", downloads::Change::waiting());
  // With a waiting, b is still downloading, so the bar doesn't turn to paused.
  EXPECT_EQ(app.progress(), (P{P::State::Normal, 25}));
  for (const char* id : {"a", "b", "c"}) worker.end(id, core::fail("cancelled"));
  drain();
  // An empty list has to clear the bar, or a finished download would stay on show.
  EXPECT_EQ(app.progress(), (P{P::State::None, std::nullopt}));
}

TEST_F(QueueTest, InstallRefusals) {
  std::string sha(64, 'a');
  std::string base = "http://dl.test/games/g/";
  struct Case {
    std::string id, version;
    std::optional<downloads::Source> source;
    std::string text;
  };
  // In order: an upper-case id, a version that is a parent path, a hash of 63 characters, one of
  // 64 with a letter that isn't hexadecimal, an address in another game's folder, and an address
  // that stops before the slash after the game's folder. Each source differs from an acceptable
  // one in a single point, so each row tests one rule.
  std::vector<Case> cases = {
      {"G", "1.0", std::nullopt, "That isn't a game the Hub lists."},
      {"g", "..", std::nullopt, "That isn't a game the Hub lists."},
      {"g", "1.0", downloads::Source{base + "p.zip", 1, std::string(63, 'a')}, "That isn't a download the Hub lists."},
      {"g", "1.0", downloads::Source{base + "p.zip", 1, std::string(63, 'a') + "g"}, "That isn't a download the Hub lists."},
      {"g", "1.0", downloads::Source{"http://dl.test/games/h/p.zip", 1, sha}, "That isn't a download the Hub lists."},
      {"g", "1.0", downloads::Source{"http://dl.test/games/g", 1, sha}, "That isn't a download the Hub lists."},
  };
  for (const Case& c : cases) {
    downloads::InstallRequest r{c.id, c.version, c.source, false, {}};
    // A refusal is answered without a job. Were a request accepted, this would block, since the
    // worker has been given no outcome.
    auto answer = install(r).get();
    ASSERT_FALSE(answer.ok()) << c.id << " " << c.version;
    EXPECT_EQ(answer.error(), c.text) << c.id << " " << c.version;
  }
  EXPECT_TRUE(queue->statuses().empty());
}

// Versions that are names a game's folder keeps for its own files.
const char* const kReservedVersions[] = {".download", ".unpacking", "install.json", "pending.json", ".notes", "..."};

TEST_F(QueueTest, VersionsThatAreTheGameFoldersOwnNamesAreRefusedBeforeQueueing) {
  for (const char* version : kReservedVersions) {
    worker.end("g", core::fail("the worker ran"));  // answers at once should a job start
    // Goes through the command with raw JSON arguments, so the reading of the arguments is covered
    // as well.
    core::Json args{{"id", "g"}, {"version", version}};
    auto answer = test_support::answer_of([&](downloads::InstallAnswer a) {
                    downloads::game_install(app, dispatch::Args(args, "game_install"), std::move(a));
                  }).get();
    ASSERT_FALSE(answer.ok()) << version;
    EXPECT_EQ(answer.error(), "That isn't a game the Hub lists.") << version;
  }
  // The refusal must come before any effect: no start, no event, no saved queue and no folder for
  // the game.
  EXPECT_TRUE(worker.started().empty());
  EXPECT_TRUE(download_events().empty());
  EXPECT_FALSE(fs::exists(root / ".downloads.json"));
  EXPECT_FALSE(fs::exists(root / "g"));
}

TEST_F(QueueTest, UpperCaseHashIsAcceptedAndNotesAreFiltered) {
  downloads::InstallRequest r{"g", "1.0", downloads::Source{"http://dl.test/games/g/p.zip", 7, std::string(64, 'F')},
                              false, {}};
  const std::string notes = "/api/hosted-notes/g/";
  // Three of the seven notes survive. EN and x/y fail as labels; zh-Hant-TW is a good label, but
  // its path belongs to game h; and the en-GB path climbs out of the game's folder. A bad note is
  // dropped without refusing the install.
  r.notes = {{"", notes + "1"},        {"en-US", notes + "2"}, {"EN", notes + "3"},
             {"beta", notes + "4"},    {"x/y", notes + "5"},   {"zh-Hant-TW", "/api/hosted-notes/h/6"},
             {"en-GB", notes + "../7"}};
  auto answer = install(r);
  ASSERT_TRUE(worker.wait_started(1));
  auto file = saved_file();
  EXPECT_EQ(file[0]["notes"], (core::Json{{"", notes + "1"}, {"beta", notes + "4"}, {"en-US", notes + "2"}}));
  // The hash is stored as it was given, not lowered, so code that compares it later must allow for
  // either case.
  EXPECT_EQ(file[0]["source"]["sha256"], std::string(64, 'F'));
  worker.end("g", core::fail("cancelled"));
  EXPECT_EQ(answer.get().error(), "cancelled");
  drain();
}

TEST(NotesLabels, Table) {
  struct Case {
    const char* label;
    bool ok;
  };
  // In these rows the part before the first hyphen has to be lower-case letters, while later parts
  // may be upper case, mixed or empty. So en-US and en- pass, but EN-, -en and x/y don't.
  for (Case c : std::vector<Case>{{"", true}, {"en-US", true}, {"zh-Hant-TW", true}, {"en--us", true},
                                  {"beta", true}, {"EN", false}, {"EN--US", false}, {"x/y", false}, {"-en", false},
                                  {"en-", true}, {"EN-", false}, {"../x", false}}) {
    EXPECT_EQ(downloads::valid_notes_label(c.label), c.ok) << c.label;
  }
}

TEST_F(QueueTest, RunningGameRefusesItsInstalledVersionOnly) {
  fs::create_directories(root / "g" / "1.0" / "dist");
  std::ofstream(root / "g" / "1.0" / "dist" / "index.html") << "x";
  // Staged while no game runs, 1.0 becomes the installed version straight away. That is why the
  // next request for it is refused once the game is running.
  ASSERT_TRUE(games->stage(record_of("g", "1.0")).ok());
  games->set_running("g");
  auto same = install({"g", "1.0", std::nullopt, false, {}}).get();
  EXPECT_EQ(same.error(), "Leave the game first.");
  // Another version is accepted; once placed it waits for the game to stop.
  auto other = install({"g", "2.0", std::nullopt, false, {}});
  ASSERT_TRUE(worker.wait_started(1));
  // The hand worker places nothing, so the test does that part: it creates the file the record
  // names and stages 2.0. As g is running, 2.0 stays pending beside 1.0.
  fs::create_directories(root / "g" / "2.0" / "dist");
  std::ofstream(root / "g" / "2.0" / "dist" / "index.html") << "x";
  ASSERT_TRUE(games->stage(record_of("g", "2.0")).ok());
  worker.end("g", record_of("g", "2.0"));
  EXPECT_EQ(other.get().value(), games::to_json(record_of("g", "2.0")));
  drain();
  // Asking again for the waiting version answers at once and queues nothing.
  auto again = install({"g", "2.0", std::nullopt, false, {}}).get();
  EXPECT_EQ(again.value(), games::to_json(record_of("g", "2.0")));
  // Still the single start from before, so the repeated request was answered from the staged
  // record.
  EXPECT_EQ(worker.started().size(), 1u);
}

TEST_F(QueueTest, GameRemoveRefusalsAndEvent) {
  fs::create_directories(root / "g" / "1.0" / "dist");
  std::ofstream(root / "g" / "1.0" / "dist" / "index.html") << "x";
  ASSERT_TRUE(games->stage(record_of("g", "1.0")).ok());
  auto remove = [&](const std::string& id) {
    core::Json args{{"id", id}};
    return downloads::game_remove(app, dispatch::Args(args, "game_remove"));
  };
  EXPECT_EQ(remove("G").error(), "That isn't a game the Hub lists.");
  // A different version from the installed one: the refusal looks at the game's id, so a download
  // of 2.0 also protects the installed 1.0.
  enqueue(request("g", "2.0"));
  ASSERT_TRUE(worker.wait_started(1));
  EXPECT_EQ(remove("g").error(), "This game is still downloading. Cancel it first.");
  worker.end("g", core::fail("cancelled"));
  drain();
  // Set only after the download is gone, so that each refusal is met on its own.
  games->set_running("g");
  EXPECT_EQ(remove("g").error(), "Leave the game first.");
  games->set_running(std::nullopt);
  EXPECT_EQ(remove("g").value(), nullptr);
  EXPECT_FALSE(games->installed("g"));
  EXPECT_FALSE(fs::exists(root / "g"));
  EXPECT_EQ(app.events().back().event, "games-changed");
  EXPECT_EQ(app.events().back().payload, "g");
  // Removing a game that isn't there succeeds and still sends the event, so a listener may get one
  // for a game it doesn't know.
  EXPECT_EQ(remove("never").value(), nullptr);  // not installed: still told
  EXPECT_EQ(app.events().back().payload, "never");
}

// ---- start-up --------------------------------------------------------------------

struct ResumeTest : QueueTest {
  void write_queue(const std::string& text) {
    // A fresh test has no games folder to write into yet. The stream is a temporary, so the text
    // is flushed and closed before the caller goes on to resume.
    fs::create_directories(root);
    std::ofstream(root / ".downloads.json") << text;
  }
};

// The first entry is dropped for its upper-case id. The third uses the array form and is dropped
// because g already has 1.0. The last one stays despite an unknown key and a two-character hash:
// the hash length asked of new installs isn't asked of saved entries.
const char kTwoVersions[] =
    R"([{"id":"Bad","version":"1.0","source":null},
        {"id":"g","version":"1.0","source":null,"auto":true},
        ["g","2.0",null],
        {"id":"h","version":"3.0","source":{"url":"http://dl.test/games/h/p.zip","size":5,"sha256":"ab"},"notes":{"":"/api/hosted-notes/h/x"},"extra":1}])";

TEST_F(ResumeTest, InvalidEntriesAreDroppedAndOneGameKeepsItsFirstVersion) {
  write_queue(kTwoVersions);
  downloads::resume(app);
  ASSERT_TRUE(worker.wait_started(2));
  EXPECT_EQ(order(), (std::vector<std::string>{"g:downloading", "h:downloading"}));
  // The file is rewritten with just the kept entries, and their flag, source and notes survive the
  // round trip.
  auto file = saved_file();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["auto"], true);
  EXPECT_EQ(file[1]["source"]["size"], 5);
  EXPECT_EQ(file[1]["notes"][""], "/api/hosted-notes/h/x");
  worker.end("g", core::fail("cancelled"));
  worker.end("h", core::fail("cancelled"));
  drain();
}

TEST_F(ResumeTest, SavedVersionsThatAreTheGameFoldersOwnNamesAreDropped) {
  core::Json saved = core::Json::array();
  std::vector<std::string> ids;
  for (const char* version : kReservedVersions) {
    // Each version gets an id of its own, g0 to g5. With one shared id, the rule of one version
    // per game could drop entries and hide whether the version check works.
    ids.push_back("g" + std::to_string(ids.size()));
    saved.push_back({{"id", ids.back()}, {"version", version}, {"source", nullptr}});
  }
  saved.push_back({{"id", "k"}, {"version", "1.0"}, {"source", nullptr}});
  write_queue(core::pretty(saved));
  // Should a dropped entry start after all, it ends at once instead of blocking, and the list of
  // starts below shows it.
  for (const std::string& id : ids) worker.end(id, core::fail("the worker ran"));
  downloads::resume(app);
  ASSERT_TRUE(worker.wait_started(1));
  EXPECT_EQ(worker.started(), std::vector<std::string>{"k"});
  EXPECT_EQ(order(), std::vector<std::string>{"k:downloading"});
  ASSERT_EQ(saved_file().size(), 1u);
  EXPECT_EQ(saved_file()[0]["id"], "k");
  worker.end("k", core::fail("cancelled"));
  drain();
}

TEST_F(ResumeTest, DamagedFilesGiveAnEmptyQueue) {
  // Damage of form costs the whole file: trailing text, a cut-off array, an entry without a
  // version or a repeated key. That differs from a well-formed entry with an unacceptable value,
  // which is dropped alone.
  for (std::string text : {std::string(kTwoVersions) + " x", std::string("{"), std::string("[{\"id\":\"g\"}]"),
                           std::string(R"([{"id":"g","id":"g","version":"1"}])"), std::string("")}) {
    write_queue(text);
    downloads::resume(app);
    EXPECT_TRUE(queue->statuses().empty()) << text;
  }
}

TEST_F(ResumeTest, PartialFilesThatNoSavedJobOwnsAreDeleted) {
  write_queue(R"([{"id":"g","version":"1.0","source":null}])");
  fs::path d = root / "g" / ".download";
  fs::create_directories(d);
  // The saved job is g 1.0, so only the two files with that version's name have an owner. The rest
  // of the folder must go, as must the older leftovers beside it.
  for (const char* f : {"1.0.part", "1.0.json", "2.0.part", "notes.txt"}) std::ofstream(d / f) << "x";
  fs::create_directories(root / "g" / ".unpacking" / "a");
  std::ofstream(root / "g" / ".download.zip") << "x";
  fs::create_directories(root / "h" / ".download");
  std::ofstream(root / "h" / ".download" / "1.0.part") << "x";
  std::ofstream(root / "loose-file") << "x";

  // Hold the worker back until the files are looked at.
  downloads::resume(app);
  ASSERT_TRUE(worker.wait_started(1));
  EXPECT_TRUE(fs::exists(d / "1.0.part"));
  EXPECT_TRUE(fs::exists(d / "1.0.json"));
  EXPECT_FALSE(fs::exists(d / "2.0.part"));
  EXPECT_FALSE(fs::exists(d / "notes.txt"));
  EXPECT_FALSE(fs::exists(root / "g" / ".unpacking"));
  EXPECT_FALSE(fs::exists(root / "g" / ".download.zip"));
  // No saved job belongs to h, so its whole partial folder goes, not just the file in it.
  EXPECT_FALSE(fs::exists(root / "h" / ".download"));
  // Clean-up works inside the games' folders and leaves a plain file at the top level alone.
  EXPECT_TRUE(fs::exists(root / "loose-file"));
  // A resumed job is announced as queued first, just like a newly enqueued one.
  EXPECT_EQ(download_events()[0], status_json("g", "1.0", "queued", 0, std::nullopt));
  worker.end("g", core::fail("cancelled"));
  drain();
}

TEST(SavedRecord, ReadsObjectsAndArrays) {
  // Keys may come in any order and unknown ones are ignored. Without auto and source, the job is a
  // user job with no source.
  auto obj = downloads::read_saved(*core::parse_strict(R"({"version":"1","id":"g","x":[1]})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->id, "g");
  EXPECT_FALSE(obj->automatic);
  EXPECT_FALSE(obj->source);
  // The array form goes by position: id, version, source, auto, notes, with the source itself an
  // array of address, size and hash.
  auto arr = downloads::read_saved(*core::parse_strict(R"(["g","1",["http://x/games/g/a.zip",3,"ab"],true,{"a":"b"}])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->source->size, 3u);
  EXPECT_TRUE(arr->automatic);
  EXPECT_EQ(arr->notes.at("a"), "b");
  // Refused are an array that ends before the source, a missing version, an id that isn't text, a
  // negative size and a flag given as text.
  for (const char* bad : {R"(["g","1"])", R"({"id":"g"})", R"({"id":1,"version":"1"})",
                          R"({"id":"g","version":"1","source":{"url":"u","size":-1,"sha256":"x"}})",
                          R"({"id":"g","version":"1","auto":"yes"})"}) {
    EXPECT_FALSE(downloads::read_saved(*core::parse_strict(bad)).ok()) << bad;
  }
  downloads::Saved s{"g", "1.0", downloads::Source{"u", 3, "ab"}, true, {{"", "/n"}}};
  // The exact text fixes the order of the keys and the two-space indent, which a comparison of
  // JSON values wouldn't notice.
  EXPECT_EQ(core::pretty(downloads::to_json(s)),
            "{\n  \"id\": \"g\",\n  \"version\": \"1.0\",\n  \"source\": {\n    \"url\": \"u\",\n    \"size\": 3,\n"
            "    \"sha256\": \"ab\"\n  },\n  \"auto\": true,\n  \"notes\": {\n    \"\": \"/n\"\n  }\n}");
}

TEST(DownloadBase, FromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::string expected;
  };
  // Unset and blank values fall back to the default. All trailing slashes are cut, so a value of
  // only slashes ends up with nothing left and does not get the default. Spaces around an address
  // are kept as they are.
  for (const Case& c : std::vector<Case>{{nullptr, ZEPHRIN_DOWNLOADS_DEFAULT},
                                         {"   ", ZEPHRIN_DOWNLOADS_DEFAULT},
                                         {"http://127.0.0.1:9/dl//", "http://127.0.0.1:9/dl"},
                                         {" http://x ", " http://x "},
                                         {"///", ""}}) {
    if (c.value) setenv("ZEPHRIN_DOWNLOADS_URL", c.value, 1);
    else unsetenv("ZEPHRIN_DOWNLOADS_URL");
    EXPECT_EQ(downloads::base_from_environment(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last case would otherwise reach tests
  // that run later.
  unsetenv("ZEPHRIN_DOWNLOADS_URL");
}

}  // namespace
