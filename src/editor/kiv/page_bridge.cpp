/*
 * Serves the requests of pages in editor windows: it passes the token to the command-line tool,
 * shows job progress and notifications, and reveals output files. The window label picks the
 * progress bar, the title and the game root to work on. The root comes from the shared state,
 * where open put it, and is read under its mutex. Decisions such as the progress state and the
 * notification text are made by functions that touch no window, and thin command functions apply
 * their results and turn a status into JSON.
 */
#include "editor/kiv/page_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/url.hpp"
#include "editor/kiv/state.hpp"

namespace kiv::bridge {
namespace {

// These are the characters Unicode counts as white space, including the no-break space 0xa0. The
// zero-width space 0x200b is not one of them.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code points of valid UTF-8 text with their byte offsets.
std::vector<std::pair<std::size_t, char32_t>> code_points(const std::string& s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. For the middle dot, c2 b7, c2 >> 5 is 6, so two
    // bytes: c2 & 0x1f is 2, and (2 << 6) | 0x37 gives 0xb7.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.emplace_back(i, cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string trim_unicode(const std::string& s) {
  auto cps = code_points(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b].second)) ++b;
  while (e > b && is_unicode_space(cps[e - 1].second)) --e;
  if (b == e) return "";
  std::size_t start = cps[b].first;
  // The end is the offset of the first trimmed character, so the last kept one stays whole however
  // many bytes it has.
  std::size_t end = e < cps.size() ? cps[e].first : s.size();
  return s.substr(start, end - start);
}

// The first `n` characters (code points) of `s`.
std::string first_chars(const std::string& s, std::size_t n) {
  // Cutting at a character's offset never splits one: "añb" has offsets 0, 1 and 3, so its first
  // two characters are the first three bytes.
  auto cps = code_points(s);
  if (cps.size() <= n) return s;
  return s.substr(0, cps[n].first);
}

// Does `path` lie in `root` (or is it `root`), component by component?
bool inside(const fs::path& root, const fs::path& path) {
  // Comparing components keeps "/games/pong2/a.png" out of "/games/pong", which a plain prefix
  // test on the text would let in.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing "/" of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

core::Result<core::Json> null_or_failure(core::Status status) {
  if (!status) return core::fail(status.error());
  return core::Json(nullptr);
}

}  // namespace

core::Status zephrin_secret(platform::App& app, const std::string& name, const std::optional<std::string>& value) {
  // Other names are refused before any process is started.
  if (name != kSecretName) return core::fail("Unknown secret " + name);
  auto state = state_of(app);
  if (!state) return core::fail(state.error());
  auto paths = (*state)->install.paths(app);
  if (!paths) return core::fail(paths.error());

  Command c;
  c.program = paths->zephrin_bin;
  c.args = {"secret", value ? "set" : "delete", std::string(kSecretName)};
  c.in = Stdio::Pipe;
  c.out = Stdio::Null;
  c.err = Stdio::Pipe;
  auto started = Process::start(c);
  if (!started) return core::fail("Couldn't run zephrin: " + started.error());
  Process& tool = **started;

  // Standard error is read while the value is written, so a tool that talks
  // a lot before reading cannot stall either side.
  std::string err;
  std::thread reader([&err, fd = tool.take_stderr()] { err = read_all(fd); });
  core::Status written;
  if (value) written = write_all(tool.stdin_fd(), *value);
  // Closing the input tells the tool that the value is complete. It must come before the join: a
  // tool waiting for the end of its input would keep standard error open, and the reader would
  // never finish.
  tool.close_stdin();
  reader.join();
  // The tool is waited for even if the write failed, so its process is collected; the write error
  // is then reported ahead of the exit status.
  auto status = tool.wait();
  if (!written) return written;
  if (!status) return core::fail(status.error());
  if (status->success()) return {};

  // Repeated prefixes all go: "error: error: no token" becomes "no token".
  std::string text = trim_unicode(core::utf8_lossy(err));
  static const std::string prefix = "error: ";
  while (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return core::fail(text);
}

platform::Progress progress_for(bool running, std::optional<double> fraction, bool failed) {
  using State = platform::Progress::State;
  platform::Progress p;
  // A running job ignores failed, and without a fraction it shows as indeterminate.
  if (running) {
    if (fraction) {
      // NaN is replaced first, since clamp would pass it through and converting it to an integer
      // is undefined. Out-of-range values are clamped, so 1.7 gives 100 percent, and 0.426 gives
      // 43.
      double f = std::isnan(*fraction) ? 0.0 : std::clamp(*fraction, 0.0, 1.0);
      p.state = State::Normal;
      p.percent = static_cast<std::uint64_t>(std::round(f * 100.0));
    } else {
      p.state = State::Indeterminate;
    }
  } else if (failed) {
    p.state = State::Error;
    p.percent = 100;
  } else {
    p.state = State::None;
  }
  return p;
}

std::pair<std::string, std::string> job_notification(const std::string& window_title, const std::string& label,
                                                     bool ok, const std::string& message) {
  // This is the ending open puts on window titles, with the middle dot as UTF-8 bytes. "Pong ·
  // KIV" yields the project "Pong", and the two must change together.
  static const std::string suffix = " \xc2\xb7 KIV";
  std::string project = window_title;
  while (project.size() >= suffix.size() &&
         project.compare(project.size() - suffix.size(), suffix.size(), suffix) == 0) {
    project.erase(project.size() - suffix.size());
  }
  std::string excerpt = first_chars(message, 200);
  std::string title = label + (ok ? " finished" : " failed");
  std::string body = project.empty() ? excerpt : project + ": " + excerpt;
  return {title, body};
}

core::Result<fs::path> game_root(platform::App& app, const std::string& window) {
  auto state = state_of(app);
  if (!state) return core::fail("This window shows no game");
  std::lock_guard lock((*state)->roots_mutex);
  auto it = (*state)->roots.find(window);
  if (it == (*state)->roots.end()) return core::fail("This window shows no game");
  // The path is returned as a copy, because the entry may be erased as soon as the lock is
  // released.
  return it->second;
}

core::Result<core::Json> secret_set(platform::App& app, const std::string& name, const std::string& value) {
  return null_or_failure(zephrin_secret(app, name, value));
}

core::Result<core::Json> secret_delete(platform::App& app, const std::string& name) {
  return null_or_failure(zephrin_secret(app, name, std::nullopt));
}

core::Result<core::Json> job_progress(platform::App& app, const std::string& window, bool running,
                                      std::optional<double> fraction, bool failed) {
  return null_or_failure(app.set_progress(window, progress_for(running, fraction, failed)));
}

core::Result<core::Json> job_finished(platform::App& app, const std::string& window, const std::string& label,
                                      bool ok, const std::string& message) {
  auto focused = app.is_focused(window);
  // A user looking at the window needs no notification. If the focus can't be determined, it is
  // shown anyway.
  if (focused && *focused) return core::Json(nullptr);
  auto title = app.title(window);
  auto [head, body] = job_notification(title ? *title : std::string(), label, ok, message);
  return null_or_failure(app.notifications().show(head, body));
}

core::Result<core::Json> reveal_output(platform::App& app, const std::string& window, const std::string& path) {
  auto root = game_root(app, window);
  if (!root) return core::fail(root.error());
  // A NUL would end the name early: the file resolved would not be the
  // path checked. Such a text names no file.
  if (path.find('\0') != std::string::npos) return core::fail(path + " doesn't exist");
  // An absolute path replaces the root when joined, and ".." can climb out of it. So the path is
  // resolved first, links included, and only the result is tested against the root.
  fs::path candidate = *root / fs::path(path);
  std::error_code ec;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return core::fail(path + " doesn't exist");
  if (!inside(*root, canonical)) return core::fail("Only files inside the game's folder can be shown");
  return null_or_failure(app.opener().reveal(canonical));
}

}  // namespace kiv::bridge
