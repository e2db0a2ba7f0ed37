/*
 * Starts an editor server, waits for its announcement and stops it again. start_server hands the
 * error output to a detached reader thread and takes its lines from a shared LineChannel until
 * classify_line recognises one, the stream ends or the deadline passes. After a successful start
 * the reader goes on draining and echoing, so the server does not block on a full pipe. Stops run
 * on the caller's thread or are counted in BackgroundStops, which wait_for_stops watches.
 * login_path is separate and asks a shell for its PATH.
 */
#include "editor/kiv/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/trim.hpp"
#include "core/url.hpp"
#include "editor/kiv/state.hpp"

namespace kiv {
namespace {

constexpr int kStopPolls = 50;
constexpr std::chrono::milliseconds kStopPoll{100};

// The lines of a server's error output, from its reader thread to the
// task that waits for the announcement.
struct LineChannel {
  // Guards the three fields below. Both sides share ownership of the channel, since either may
  // finish first.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool finished = false;  // the reader has stopped
  bool listening = true;  // the waiting side is still there

  // False when nobody listens any more.
  bool send(std::string line) {
    std::lock_guard lock(m);
    if (!listening) return false;
    lines.push_back(std::move(line));
    cv.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  }
  void hang_up() {
    std::lock_guard lock(m);
    listening = false;
    // Lines already queued have no taker now, and send() refuses later ones, so a long-running
    // server does not fill memory.
    lines.clear();
  }
};

// The reader thread: echoes every line as "[kiv] {line}" and passes it on.
void echo_stderr(int fd, std::shared_ptr<LineChannel> channel) {
  char buf[8192];
  std::string pending;
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Returning false ends the reading loop, and start_server then sees the channel as finished.
    if (!core::valid_utf8(line)) return false;
    std::string echo = "[kiv] " + line + "\n";
    std::fwrite(echo.data(), 1, echo.size(), stderr);
    std::fflush(stderr);
    channel->send(std::move(line));
    return true;
  };
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may bring several lines or part of one. After "KIV: A a" and then "t U\nx", the
    // line "KIV: A at U" is emitted and "x" stays pending.
    while (ok && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      ok = emit(std::move(line));
    }
  }
  // The last line may lack its newline.
  if (ok && !pending.empty()) emit(std::move(pending));
  ::close(fd);
  channel->finish();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// Stops running in the background. The application's exit waits for them,
// so no server outlives it for having been stopped just before.
struct BackgroundStops {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

BackgroundStops& background_stops() {
  static auto* stops = new BackgroundStops;  // never destroyed: stop threads may outlive main()
  return *stops;
}

std::string timed_out(std::chrono::milliseconds limit, const std::vector<std::string>& collected) {
  // Whole seconds, rounded down: 1500 ms reads as "1s".
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "KIV did not start within " + std::to_string(seconds) + "s.\n" + joined(collected);
}

// Expects SIGTERM to have been sent already. It allows 50 times 100 ms, 5 s, for a normal end;
// after the kill, wait() blocks until the process is reaped.
void stop_and_wait(Process& process) {
  for (int i = 0; i < kStopPolls; ++i) {
    if (process.try_wait()) {
      process.close_pipes();
      return;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  process.signal(SIGKILL);
  (void)process.wait();
  process.close_pipes();
}

}  // namespace

// Both searches run from the right, so a name may itself contain " at " or " (". "KIV: Look at me
// (dev) at U" splits at the last " at " into the url "U" and "Look at me (dev)", whose last " ("
// cuts the name to "Look at me".
Announce classify_line(const std::string& line) {
  Announce a;
  if (line.size() >= 5 && line.compare(0, 5, "KIV: ") == 0) {
    std::string rest = line.substr(5);
    auto at = rest.rfind(" at ");
    if (at != std::string::npos) {
      a.kind = Announce::Kind::Started;
      a.url = core::trim_space(std::string_view(rest).substr(at + 4));
      std::string head = rest.substr(0, at);
      auto paren = head.rfind(" (");
      a.name = paren == std::string::npos ? head : head.substr(0, paren);
      return a;
    }
  }
  static const std::string running = "already running for this game at ";
  // Found anywhere in the line, but tried only when the form above did not match.
  auto r = line.find(running);
  if (r != std::string::npos) {
    a.kind = Announce::Kind::AlreadyRunning;
    a.url = core::trim_space(std::string_view(line).substr(r + running.size()));
  }
  return a;
}

core::Result<ServerStart> start_server(platform::App& app, const std::string& dir,
                                       std::optional<std::chrono::milliseconds> limit) {
  auto command = kiv_command(app, {"open", dir, "--no-open", "--attached"});
  if (!command) return core::fail(command.error());
  auto state = state_of(app);
  // An explicit limit wins, then the plugin's own; the constant serves when there is no plugin
  // state.
  if (!limit) limit = state ? (*state)->start_limit : kStartLimit;
  // Nothing is written to this pipe; holding it open keeps the attached server alive. The
  // announcement comes on standard error, so standard output is discarded.
  command->in = Stdio::Pipe;
  command->out = Stdio::Null;
  command->err = Stdio::Pipe;
  StartTracking tracking;
  // With plugin state the start is registered, so the application's exit can reach the server
  // while this function still waits for it.
  auto started = state ? spawn_tracked(*state, *command, tracking) : Process::start(*command);
  // Passed on without the prefix, so that a start refused during exit stays distinguishable from a
  // failed one.
  if (!started && started.error() == "cancelled") return core::fail(started.error());
  if (!started) return core::fail("Could not start KIV: " + started.error());
  std::unique_ptr<Process> process = std::move(*started);

  auto channel = std::make_shared<LineChannel>();
  // The reader now owns the descriptor and closes it itself; close_pipes no longer touches it.
  std::thread(echo_stderr, process->take_stderr(), channel).detach();

  // Hangs up on every way out of the function, including success, while the reader thread may
  // still be running.
  struct HangUp {
    std::shared_ptr<LineChannel> c;
    ~HangUp() { c->hang_up(); }
  } hang_up{channel};

  // Fixed once for all lines, so a server that keeps printing cannot extend its time.
  auto deadline = std::chrono::steady_clock::now() + *limit;
  std::vector<std::string> collected;
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(channel->m);
      bool ready = channel->cv.wait_until(lock, deadline,
                                          [&] { return !channel->lines.empty() || channel->finished; });
      if (!ready) {
        lock.unlock();
        stop(std::move(process), false);
        return core::fail(timed_out(*limit, collected));
      }
      if (channel->lines.empty()) {
        // The stream ended (or its reader stopped at a line that is not
        // UTF-8) and every line was taken. An attached runtime lives as long
        // as its standard input, so that is closed before waiting; the wait
        // still ends at the deadline.
        lock.unlock();
        process->close_stdin();
        if (!process->wait_until(deadline)) {
          stop(std::move(process), false);
          return core::fail(timed_out(*limit, collected));
        }
        return core::fail(joined(collected));
      }
      line = std::move(channel->lines.front());
      channel->lines.pop_front();
    }
    Announce a = classify_line(line);
    if (a.kind == Announce::Kind::Started) {
      // The tracking travels with the process, leaving no gap before a window takes over in which
      // exit could not find the server.
      return ServerStart(Started{a.url, a.name, std::move(process), std::move(tracking)});
    }
    if (a.kind == Announce::Kind::AlreadyRunning) {
      // The answering process exits by itself; one that lingers is not
      // waited for past the deadline.
      process->close_stdin();
      if (!process->wait_until(deadline)) stop(std::move(process), false);
      process.reset();
      return ServerStart(AlreadyRunning{a.url});
    }
    // Unrecognised lines are kept because they become the error text if the start fails.
    collected.push_back(std::move(line));
  }
}

void stop(std::unique_ptr<Process> process, bool wait) {
  if (!process) return;
  // Sent before any thread is made, so even a background stop has signalled the process when this
  // returns.
  process->signal(SIGTERM);
  if (!wait) {
    auto& stops = background_stops();
    {
      std::lock_guard lock(stops.m);
      // Counted before the thread starts; otherwise wait_for_stops could see zero and let the
      // application exit with this stop unfinished.
      ++stops.running;
    }
    std::thread([p = std::move(process), &stops] {
      stop_and_wait(*p);
      std::lock_guard lock(stops.m);
      if (--stops.running == 0) stops.cv.notify_all();
    }).detach();
    return;
  }
  stop_and_wait(*process);
}

void wait_for_stops() {
  auto& stops = background_stops();
  std::unique_lock lock(stops.m);
  stops.cv.wait(lock, [&] { return stops.running == 0; });
}

// The shell runs interactive and as a login shell, so both kinds of startup file can shape PATH.
// They may also print text of their own, hence the marker: from
// "Hello\n\n__KIV_PATH__/usr/bin:/bin" only "/usr/bin:/bin" is kept. A failed start, a missing
// marker or an empty result gives the fallback.
std::string login_path(const std::optional<std::string>& shell, const std::string& fallback) {
  Command c;
  c.program = shell.value_or("/bin/zsh");
  c.args = {"-ilc", "printf '\\n__KIV_PATH__%s' \"$PATH\""};
  c.in = Stdio::Null;
  c.out = Stdio::Pipe;
  c.err = Stdio::Null;
  auto started = Process::start(c);
  if (!started) return fallback;
  // Read to the end before waiting: a shell that filled the pipe would block and never exit.
  std::string out = read_all((*started)->take_stdout());
  (void)(*started)->wait();
  if (!core::valid_utf8(out)) return fallback;
  static const std::string marker = "__KIV_PATH__";
  auto at = out.rfind(marker);
  if (at == std::string::npos) return fallback;
  std::string path(core::trim_space(std::string_view(out).substr(at + marker.size())));
  return path.empty() ? fallback : path;
}

std::string login_path() {
  const char* path = std::getenv("PATH");
  // A PATH that is unset or not valid UTF-8 becomes an empty fallback.
  std::string fallback = path && core::valid_utf8(path) ? path : "";
  const char* shell = std::getenv("SHELL");
  std::optional<std::string> sh;
  if (shell && core::valid_utf8(shell)) sh = shell;
  return login_path(sh, fallback);
}

}  // namespace kiv
