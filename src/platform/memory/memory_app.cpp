/*
 * Stands in for the desktop shell and its system services with maps, vectors and flags, so no real
 * window, browser or keyring is touched. Each service double locks its own mutex, while the shell
 * guards its windows, hooks and records with m_. Stored handlers, hooks and window policies are
 * copied out under m_ and called after it is released, so they may call back into the shell. Page
 * calls and scheme requests return a future that the handler's reply settles. Closing a window
 * ends in destroying it, and destroying the last one runs the exit hooks.
 */
#include "platform/memory/memory_app.hpp"

namespace platform::memory {

namespace {
core::Error no_window(const std::string& label) { return core::fail("no window labelled " + label); }
}  // namespace

// ---- services -----------------------------------------------------------------

core::Status MemoryOpener::open_url(const std::string& url) {
  std::lock_guard lock(m);
  // The scripted failure is checked before anything is recorded, so `urls` holds only successful
  // requests; open_path and reveal keep the same order.
  if (fail_with) return core::fail(*fail_with);
  urls.push_back(url);
  return {};
}
core::Status MemoryOpener::open_path(const fs::path& path) {
  std::lock_guard lock(m);
  if (fail_with) return core::fail(*fail_with);
  paths.push_back(path.string());
  return {};
}
core::Status MemoryOpener::reveal(const fs::path& path) {
  std::lock_guard lock(m);
  if (fail_with) return core::fail(*fail_with);
  revealed.push_back(path.string());
  return {};
}

// Answers at once from confirm_answer. Title and message become two separate entries in `asked`,
// so one confirm followed by one pick_folder leaves three.
bool MemoryDialogs::confirm(const std::string& title, const std::string& message, const std::string&,
                            const std::string&) {
  std::lock_guard lock(m);
  asked.push_back(title);
  asked.push_back(message);
  return confirm_answer;
}
void MemoryDialogs::message(const std::string& title, const std::string& message) {
  std::lock_guard lock(m);
  asked.push_back(title);
  asked.push_back(message);
}
std::optional<fs::path> MemoryDialogs::pick_folder(const std::string& title, bool) {
  std::lock_guard lock(m);
  asked.push_back(title);
  return folder_answer;
}

core::Status MemoryNotifications::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(m);
  if (fail_with) return core::fail(*fail_with);
  shown.emplace_back(title, body);
  return {};
}

core::Status MemoryAutostart::enable() {
  std::lock_guard lock(m);
  // Returning before the flag changes means a failed switch leaves is_enabled reporting the
  // earlier state.
  if (switch_fails_with) return core::fail(*switch_fails_with);
  enabled = true;
  return {};
}
core::Status MemoryAutostart::disable() {
  std::lock_guard lock(m);
  if (switch_fails_with) return core::fail(*switch_fails_with);
  enabled = false;
  return {};
}
core::Result<bool> MemoryAutostart::is_enabled() {
  std::lock_guard lock(m);
  // Scripted apart from the switch failure, so a test can let enable() succeed while reading the
  // state back fails.
  if (query_fails_with) return core::fail(*query_fails_with);
  return enabled;
}

// Waits on a copy of answer_after without holding m, then locks again to read. Calls to set and
// remove can therefore run during the wait, and the answer reflects `items` and `unavailable` as
// they stand after it.
core::Result<std::optional<std::string>> MemoryKeychain::get(const std::string& service, const std::string& account) {
  std::shared_future<void> wait_for;
  {
    std::lock_guard lock(m);
    wait_for = answer_after;
  }
  // A default-constructed shared_future has no state and must not be waited on, hence the valid()
  // test.
  if (wait_for.valid()) wait_for.wait();
  std::lock_guard lock(m);
  if (unavailable) return core::fail("The name org.freedesktop.secrets was not provided by any .service files");
  auto it = items.find({service, account});
  // A missing item is a success holding nullopt; only `unavailable` gives an error, so callers can
  // tell the two apart.
  if (it == items.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}
core::Status MemoryKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard lock(m);
  if (unavailable) return core::fail("The name org.freedesktop.secrets was not provided by any .service files");
  // Counted after the availability check, so refused calls leave it alone, while storing the same
  // secret twice counts as two.
  ++writes;
  items[{service, account}] = secret;
  return {};
}
core::Status MemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(m);
  if (unavailable) return core::fail("The name org.freedesktop.secrets was not provided by any .service files");
  ++writes;
  // Erasing an absent key does nothing, so removing an unknown item still succeeds and still
  // counts as a write.
  items.erase({service, account});
  return {};
}

std::vector<Disk> MemoryDisks::list() {
  std::lock_guard lock(m);
  return disks;
}

// ---- the shell ------------------------------------------------------------------

MemoryApp::MemoryApp(fs::path root, AppConfig config, std::vector<std::string> args)
    : root_(std::move(root)), config_(std::move(config)), args_(std::move(args)) {
  // Only an empty identifier gets the default; one set by the caller is kept.
  if (config_.identifier.empty()) config_.identifier = "dev.zephrin.hub01";
}

void MemoryApp::register_scheme(const std::string& scheme, SchemeHandler handler) {
  std::lock_guard lock(m_);
  // Registering a scheme again replaces its handler, whereas webview and exit hooks accumulate and
  // run in the order they were added.
  schemes_[scheme] = std::move(handler);
}

void MemoryApp::set_call_handler(std::function<void(Call)> handler) {
  std::lock_guard lock(m_);
  call_handler_ = std::move(handler);
}

void MemoryApp::on_webview_created(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(m_);
  webview_hooks_.push_back(std::move(hook));
}

void MemoryApp::on_exit(std::function<void()> hook) {
  std::lock_guard lock(m_);
  exit_hooks_.push_back(std::move(hook));
}

// Runs setup on the calling thread and returns straight after it; there is no event loop. A failed
// setup records exit code 1 without running the exit hooks, and a successful one leaves
// exit_code() as it was.
int MemoryApp::run(std::function<core::Status(App&)> setup) {
  auto status = setup(*this);
  if (!status) {
    std::lock_guard lock(m_);
    exit_code_ = 1;
    return 1;
  }
  return 0;
}

core::Status MemoryApp::create_window(WindowSpec window_spec) {
  std::vector<std::function<void(const std::string&)>> hooks;
  // Copied first because window_spec is moved into the window's state below, while the label is
  // still needed as the map key and for the hooks.
  std::string label = window_spec.label;
  {
    std::lock_guard lock(m_);
    if (windows_.count(label)) return core::fail("a window with label `" + label + "` already exists");
    WindowState w;
    w.title = window_spec.title;
    w.width = window_spec.width;
    w.height = window_spec.height;
    w.history.push_back(window_spec.url);
    w.window_spec = std::move(window_spec);
    windows_[label] = std::move(w);
    hooks = webview_hooks_;
  }
  // The window is already in the map and m_ is free, so a hook can look it up or change it by
  // label.
  for (auto& h : hooks) h(label);
  return {};
}

bool MemoryApp::has_window(const std::string& label) {
  std::lock_guard lock(m_);
  return windows_.count(label) != 0;
}

std::vector<std::string> MemoryApp::window_labels() {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  // The map is ordered by key, so labels come out sorted, not in order of creation.
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

// Sends CloseRequested, then destroys the window whatever the handler did, since the event returns
// no answer. If the handler has already destroyed it, destroy_window finds nothing and its error
// is returned.
core::Status MemoryApp::close_window(const std::string& label) {
  std::function<void(WindowEvent)> handler;
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    handler = it->second.window_spec.on_event;
  }
  if (handler) handler(WindowEvent::CloseRequested);
  return destroy_window(label);
}

core::Status MemoryApp::destroy_window(const std::string& label) {
  std::function<void(WindowEvent)> handler;
  bool last = false;
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    // Copied before the erase, which destroys the stored spec along with its callback.
    handler = it->second.window_spec.on_event;
    windows_.erase(it);
    // Decided in the same locked step as the erase. With windows a and b, destroying a leaves this
    // false; destroying b then makes it true and leads to exit(0), after the Destroyed event.
    last = windows_.empty();
  }
  listeners_.forget_window(label);
  if (handler) handler(WindowEvent::Destroyed);
  if (last) exit(0);
  return {};
}

void MemoryApp::user_close(const std::string& label) { (void)close_window(label); }

// Finds the window under m_ and runs the given statements as the rest of the method's body, still
// holding the lock. They must not call another method that locks m_, as std::mutex is not
// recursive. The arguments are variadic because a comma inside braces, as in `std::pair{w.width,
// w.height}`, splits macro arguments.
#define WITH_WINDOW(label, ...)                       \
  std::lock_guard lock(m_);                           \
  auto it = windows_.find(label);                     \
  if (it == windows_.end()) return no_window(label);  \
  WindowState& w = it->second;                        \
  __VA_ARGS__

core::Status MemoryApp::minimize(const std::string& label) { WITH_WINDOW(label, w.minimized = true; return {};) }
core::Status MemoryApp::unminimize(const std::string& label) { WITH_WINDOW(label, w.minimized = false; return {};) }
core::Status MemoryApp::maximize(const std::string& label, bool on) { WITH_WINDOW(label, w.maximized = on; return {};) }
core::Status MemoryApp::focus(const std::string& label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // Clearing every window first keeps at most one focused. An unknown label has already returned,
  // so it does not disturb the current focus.
  for (auto& [k, v] : windows_) v.focused = false;
  it->second.focused = true;
  return {};
}
core::Status MemoryApp::set_fullscreen(const std::string& label, bool on) {
  WITH_WINDOW(label, w.fullscreen = on; return {};)
}
core::Status MemoryApp::set_title(const std::string& label, const std::string& title) {
  WITH_WINDOW(label, w.title = title; return {};)
}
core::Status MemoryApp::set_size(const std::string& label, int width, int height) {
  WITH_WINDOW(label, w.width = width; w.height = height; return {};)
}
core::Status MemoryApp::show(const std::string& label, bool visible) {
  WITH_WINDOW(label, w.visible = visible; return {};)
}
core::Result<std::string> MemoryApp::title(const std::string& label) { WITH_WINDOW(label, return w.title;) }
core::Result<std::pair<int, int>> MemoryApp::size(const std::string& label) {
  WITH_WINDOW(label, return std::pair{w.width, w.height};)
}
core::Result<bool> MemoryApp::is_fullscreen(const std::string& label) { WITH_WINDOW(label, return w.fullscreen;) }
core::Result<bool> MemoryApp::is_minimized(const std::string& label) { WITH_WINDOW(label, return w.minimized;) }
core::Result<bool> MemoryApp::is_focused(const std::string& label) { WITH_WINDOW(label, return w.focused;) }
core::Status MemoryApp::set_progress(const std::string& label, Progress progress) {
  // Progress is one value for the whole app; the label only has to name an existing window, and
  // the latest call wins.
  WITH_WINDOW(label, (void)w; progress_ = progress; return {};)
}
#undef WITH_WINDOW

Progress MemoryApp::progress() {
  std::lock_guard lock(m_);
  return progress_;
}

void MemoryApp::unlock_frame_rate(const std::string& label) {
  std::lock_guard lock(m_);
  // The label is not checked against the windows, and repeated calls add repeated entries.
  frame_rate_.push_back(label);
}

void MemoryApp::allow_pointer_lock(const std::string& label) {
  std::lock_guard lock(m_);
  pointer_lock_.push_back(label);
}

// Adds one record per listener and takes m_ itself, so callers must have released it.
void MemoryApp::deliver(const std::vector<Listener>& to, const std::string& event, const core::Json& payload) {
  std::lock_guard lock(m_);
  for (const auto& l : to) deliveries_.push_back({l.label, l.frame, l.handler, event, payload});
}

void MemoryApp::emit(const std::string& event, const core::Json& payload) {
  {
    std::lock_guard lock(m_);
    // Recorded even when nobody listens, so events() shows what was sent and deliveries() shows
    // what reached a listener.
    events_.push_back({std::nullopt, event, payload});
  }
  deliver(listeners_.of(event), event, payload);
}

void MemoryApp::emit_to(const std::string& label, const std::string& event, const core::Json& payload) {
  {
    std::lock_guard lock(m_);
    events_.push_back({label, event, payload});
  }
  // Passing the label limits the lookup to that window's listeners; emit passes none.
  deliver(listeners_.of(event, &label), event, payload);
}

bool MemoryApp::listen(const std::string& label, std::uint64_t frame, std::uint64_t document,
                       const std::string& event, std::uint64_t handler) {
  return listeners_.add({label, frame, document, event, handler});
}

bool MemoryApp::shows_document(const std::string& label, std::uint64_t frame, std::uint64_t document) {
  return listeners_.shows(label, frame, document);
}

void MemoryApp::document_starts(const std::string& label, std::uint64_t frame, std::uint64_t document) {
  listeners_.document_starts(label, frame, document);
}

void MemoryApp::unlisten(const std::string& label, std::uint64_t frame, const std::string& event,
                         std::uint64_t handler) {
  listeners_.remove(label, frame, event, handler);
}

// The work has finished when this returns, so a caller must not hold a lock that the work also
// takes.
void MemoryApp::run_on_main(std::function<void()> work) { work(); }

void MemoryApp::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m_);
    if (exited_) return;
    // Set under the lock before the hooks run, so a hook that calls exit() does not start them
    // again, and later exits skip them.
    exited_ = true;
    hooks = exit_hooks_;
  }
  for (auto& h : hooks) h();
}

void MemoryApp::exit(int code) {
  run_exit_hooks();
  std::lock_guard lock(m_);
  // The first recorded code stays. If a hook calls exit(3) during exit(0), the inner call stores 3
  // first and the outer one keeps it.
  if (!exit_code_) exit_code_ = code;
}

core::Status MemoryApp::start_successor() {
  {
    std::lock_guard lock(m_);
    // Counts attempts, including those that `successor` then answers with an error.
    ++successors_;
  }
  return successor ? successor() : core::Status();
}

std::future<core::Result<core::Json>> MemoryApp::call(const std::string& label, const std::string& url,
                                                      const std::string& key, core::Json args,
                                                      std::uint64_t frame) {
  return hand_over(Call{label, frame, url, key, std::move(args)});
}

std::future<core::Result<core::Json>> MemoryApp::call_text(const std::string& label, const std::string& url,
                                                           const std::string& key, std::string args_text,
                                                           std::uint64_t frame) {
  // The parsed arguments stay null and the raw text travels in args_text, leaving the reading to
  // the call handler.
  Call c{label, frame, url, key, core::Json(nullptr)};
  c.args_text = std::move(args_text);
  return hand_over(std::move(c));
}

std::future<core::Result<core::Json>> MemoryApp::hand_over(Call c) {
  // Shared because std::function needs a copyable callable and std::promise can only be moved. The
  // reply may be called later or from another thread, but only once: a second set_value throws.
  auto promise = std::make_shared<std::promise<core::Result<core::Json>>>();
  auto future = promise->get_future();
  std::function<void(Call)> handler;
  {
    std::lock_guard lock(m_);
    handler = call_handler_;
  }
  c.reply = [promise](core::Result<core::Json> r) { promise->set_value(std::move(r)); };
  if (handler) {
    handler(std::move(c));
  } else {
    c.reply(core::fail("no call handler"));
  }
  return future;
}

std::future<SchemeResponse> MemoryApp::request(const std::string& scheme, SchemeRequest request) {
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  SchemeHandler handler;
  {
    std::lock_guard lock(m_);
    auto it = schemes_.find(scheme);
    if (it != schemes_.end()) handler = it->second;
  }
  // An unknown scheme settles the future at once with a 404, so the caller does not wait forever.
  if (!handler) {
    promise->set_value(SchemeResponse{404, {}, "no such scheme"});
    return future;
  }
  handler(std::move(request), [promise](SchemeResponse r) { promise->set_value(std::move(r)); });
  return future;
}

bool MemoryApp::navigate(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> policy;
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    policy = it->second.window_spec.navigation;
  }
  // A window without a navigation policy allows every URL.
  bool allowed = !policy || policy(url);
  if (allowed) {
    std::lock_guard lock(m_);
    // Looked up again because the policy ran unlocked and may have destroyed the window, which
    // would leave the earlier iterator dangling. The decision is returned either way.
    auto it = windows_.find(label);
    if (it != windows_.end()) it->second.history.push_back(url);
  }
  return allowed;
}

void MemoryApp::request_new_window(const std::string& label, const std::string& url) {
  std::function<void(const std::string&)> policy;
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    policy = it->second.window_spec.new_window;
  }
  // Only the policy is told; no window is created here, and without a policy the request is
  // dropped.
  if (policy) policy(url);
}

std::optional<WindowState> MemoryApp::window(const std::string& label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, so a test must ask again to see later changes.
  return it->second;
}

std::vector<EmittedEvent> MemoryApp::events() {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<MemoryApp::Delivery> MemoryApp::deliveries() {
  std::lock_guard lock(m_);
  return deliveries_;
}

std::vector<std::string> MemoryApp::frame_rate_unlocked() {
  std::lock_guard lock(m_);
  return frame_rate_;
}

std::vector<std::string> MemoryApp::pointer_lock_allowed() {
  std::lock_guard lock(m_);
  return pointer_lock_;
}

std::optional<int> MemoryApp::exit_code() {
  std::lock_guard lock(m_);
  return exit_code_;
}

int MemoryApp::successors_started() {
  std::lock_guard lock(m_);
  return successors_;
}

}  // namespace platform::memory
