#pragma once
// Plain records shared by the webview shell's interface and its backends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/body_file.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/page_buffer.hpp"
#include "core/result.hpp"

namespace platform {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finds a header by name, ignoring ASCII case.
std::optional<std::string> header(const Headers& headers, std::string_view name);

// A request on one of the application's URL schemes.
struct SchemeRequest {
  std::string method;  // "GET", "POST", ...
  std::string uri;     // the whole URL as the webview sent it
  Headers headers;
  std::string body;
};

struct SchemeResponse {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // A body too large to hold in memory, in place of `body`.
  std::shared_ptr<core::BodyFile> body_file;
  // A large body read straight from a file into page-aligned memory, in
  // place of `body`. Shared, so that the webview can hold it without a copy.
  std::shared_ptr<const core::PageBuffer> body_pages;
  // Set: there is no answer, the request fails with this text (the page's
  // fetch rejects as for a broken transfer); nothing else is used.
  std::optional<std::string> failure;

  // The body held in memory: `body_pages` when set, else `body` (empty for
  // a body in a file).
  std::string_view body_view() const;
  // The body's bytes, read from its file when it has one.
  core::Result<std::string> body_bytes() const;
  // Brings a body held in a file into page-aligned memory (`body_pages`)
  // and lets the file go; a body in memory stays as it is. The error is the
  // system's text.
  core::Status read_body_file();
};

// Answers one scheme request, once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// A synchronous handler answers before it returns (on the main thread); an
// asynchronous one may keep the responder and answer later from any thread.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// One command call from a page. `url` is the address of the calling
// document, as the web engine knew it when the document started (never what
// the page says about itself).
struct Call {
  std::string label;       // the calling window's label
  std::uint64_t frame = 0; // the calling frame, unique within the window
  std::string url;         // the calling document's address
  std::string key;         // "app_info", "plugin:kiv|open_game", ...; any bytes, NUL included
  // The arguments as the page sent them: a JSON object when well formed; any
  // other value (discarded when the text was not JSON) reaches the command
  // gate all the same, and the argument readers refuse it.
  core::Json args;
  // Settles the page's promise: a JSON value, or an error text. Any thread, once.
  std::function<void(core::Result<core::Json>)> reply;
  // The arguments' text as the page sent it, not read yet (`args` is then
  // null): the page bridge reads it only for a call the command gate admits.
  // It is held here, or given by `args_source` (which copies it out of the
  // message that brought it), or is the whole content of `args_file`.
  std::optional<std::string> args_text;
  std::function<std::string()> args_source;
  std::shared_ptr<const core::Fd> args_file;
  // The calling document, unique in the application; 0 when not known. A
  // call whose document is gone by the time it would take effect is dropped.
  std::uint64_t document = 0;
  // Tells the page that the application holds the arguments (read, or not to
  // be read), so that its later calls need not wait for this one's answer.
  // Any thread, at most once; empty when the backend does not tell.
  std::function<void()> arguments_held;
  // Keys of `args` whose value the page sent malformed in a way the reader
  // let pass (a repeated key, half a surrogate pair), with the reason: a
  // command that reads one of them fails with the argument error.
  std::vector<std::pair<std::string, std::string>> arg_faults;
};

enum class WindowEvent { CloseRequested, Destroyed, Focused, Unfocused };

// The progress indicator of the application's launcher entry.
struct Progress {
  enum class State { None, Indeterminate, Normal, Paused, Error };
  State state = State::None;
  std::optional<std::uint64_t> percent;  // 0..100 with Normal and Paused
  bool operator==(const Progress&) const = default;
};

// What a webview does with a download it is asked to make.
struct DownloadRequest {
  std::string url;
  std::string suggested_name;
};

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  // Asked on the main thread for every navigation of the window's top-level
  // page; false blocks it. Empty: everything loads.
  std::function<bool(const std::string& url)> navigation;
  // The same decision as `navigation`, without its effects (it opens
  // nothing). When set, a navigation of the top-level page that it refuses is
  // stopped before its request leaves the application, and `navigation` is
  // then asked for it; when empty, `navigation` is asked when the answer
  // arrives.
  std::function<bool(const std::string& url)> allows_navigation;
  // Asked on the main thread when a page asks for a new window; the window is
  // never created. Empty: refused silently.
  std::function<void(const std::string& url)> new_window;
  // Window events, on the main thread.
  std::function<void(WindowEvent)> on_event;
  // Downloads started by the window's pages: the destination, or nullopt to
  // refuse; then told when the download ends (path, success).
  std::function<std::optional<fs::path>(const DownloadRequest&)> on_download;
  std::function<void(const fs::path&, bool)> on_download_finished;
  // False: the page runs its timers and animations at full rate while the
  // window is hidden or in the background.
  bool background_throttling = true;
};

// One mounted file system.
struct Disk {
  std::string name;
  fs::path mount_point;
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};

}  // namespace platform
