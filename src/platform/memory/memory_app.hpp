#pragma once
// The in-memory webview shell for unit tests: windows, events, navigation
// decisions, scheme requests and system-service calls are recorded and can be
// inspected; the services' answers can be scripted. The "main thread" is the
// thread that calls pump() (or any caller, when work runs inline).
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "platform/app.hpp"
#include "platform/listeners.hpp"

namespace platform::memory {

struct WindowState {
  WindowSpec window_spec;
  std::string title;
  int width = 0, height = 0;
  bool minimized = false, fullscreen = false, focused = false, visible = true, maximized = false;
  std::vector<std::string> history;  // every URL the window loaded
};

struct EmittedEvent {
  std::optional<std::string> target;  // none: to every window
  std::string event;
  core::Json payload;
  bool operator==(const EmittedEvent&) const = default;
};

class MemoryOpener : public Opener {
 public:
  core::Status open_url(const std::string& url) override;
  core::Status open_path(const fs::path& path) override;
  core::Status reveal(const fs::path& path) override;
  std::mutex m;
  std::vector<std::string> urls, paths, revealed;
  std::optional<std::string> fail_with;  // scripted failure text
};

class MemoryDialogs : public Dialogs {
 public:
  bool confirm(const std::string& title, const std::string& message, const std::string& ok,
               const std::string& cancel) override;
  void message(const std::string& title, const std::string& message) override;
  std::optional<fs::path> pick_folder(const std::string& title, bool create) override;
  std::mutex m;
  std::vector<std::string> asked;          // titles and messages shown, in order
  bool confirm_answer = true;
  std::optional<fs::path> folder_answer;
};

class MemoryNotifications : public Notifications {
 public:
  core::Status show(const std::string& title, const std::string& body) override;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> fail_with;
};

class MemoryAutostart : public Autostart {
 public:
  core::Status enable() override;
  core::Status disable() override;
  core::Result<bool> is_enabled() override;
  std::mutex m;
  bool enabled = false;
  std::optional<std::string> switch_fails_with;  // enable/disable fail with this text
  std::optional<std::string> query_fails_with;   // is_enabled fails with this text
};

class MemoryKeychain : public Keychain {
 public:
  core::Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  core::Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  core::Status remove(const std::string& service, const std::string& account) override;
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::string> items;
  bool unavailable = false;  // every call fails, as without a Secret Service
  int writes = 0;            // set and remove calls that reached the store
  // When set, reads wait for it before answering (a keyring slow to answer).
  std::shared_future<void> answer_after;
};

class MemoryDisks : public DiskList {
 public:
  std::vector<Disk> list() override;
  std::mutex m;
  std::vector<Disk> disks;
};

class MemoryApp : public App {
 public:
  // `root`: a folder under which data/, cache/, config/, resources/, home/ live.
  explicit MemoryApp(fs::path root, AppConfig config = {}, std::vector<std::string> args = {"zephrin-desktop"});

  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_call_handler(std::function<void(Call)> handler) override;
  void on_webview_created(std::function<void(const std::string&)> hook) override;
  void on_exit(std::function<void()> hook) override;
  int run(std::function<core::Status(App&)> setup) override;  // runs setup inline

  core::Status create_window(WindowSpec window_spec) override;
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  core::Status close_window(const std::string& label) override;
  core::Status destroy_window(const std::string& label) override;
  core::Status minimize(const std::string& label) override;
  core::Status unminimize(const std::string& label) override;
  core::Status maximize(const std::string& label, bool on) override;
  core::Status focus(const std::string& label) override;
  core::Status set_fullscreen(const std::string& label, bool on) override;
  core::Status set_title(const std::string& label, const std::string& title) override;
  core::Status set_size(const std::string& label, int width, int height) override;
  core::Status show(const std::string& label, bool visible) override;
  core::Result<std::string> title(const std::string& label) override;
  core::Result<std::pair<int, int>> size(const std::string& label) override;
  core::Result<bool> is_fullscreen(const std::string& label) override;
  core::Result<bool> is_minimized(const std::string& label) override;
  core::Result<bool> is_focused(const std::string& label) override;
  core::Status set_progress(const std::string& label, Progress progress) override;
  Progress progress() override;
  void unlock_frame_rate(const std::string& label) override;
  void allow_pointer_lock(const std::string& label) override;

  void emit(const std::string& event, const core::Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const core::Json& payload) override;
  bool listen(const std::string& label, std::uint64_t frame, std::uint64_t document, const std::string& event,
              std::uint64_t handler) override;
  bool shows_document(const std::string& label, std::uint64_t frame, std::uint64_t document) override;
  // For tests: a new document starts in a window's frame, as a page's
  // navigation would.
  void document_starts(const std::string& label, std::uint64_t frame, std::uint64_t document);
  void unlisten(const std::string& label, std::uint64_t frame, const std::string& event,
                std::uint64_t handler) override;

  void run_on_main(std::function<void()> work) override;  // runs inline
  void exit(int code) override;
  core::Status start_successor() override;
  const std::vector<std::string>& args() const override { return args_; }

  core::Result<fs::path> data_dir() override { return root_ / "data"; }
  core::Result<fs::path> cache_dir() override { return root_ / "cache"; }
  core::Result<fs::path> config_dir() override { return root_ / "config"; }
  core::Result<fs::path> resource_dir() override { return root_ / "resources"; }
  core::Result<fs::path> user_config_dir() override { return root_ / "user-config"; }
  core::Result<fs::path> downloads_dir() override { return root_ / "home" / "Downloads"; }
  core::Result<fs::path> home_dir() override { return root_ / "home"; }

  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  Notifications& notifications() override { return notifications_; }
  Autostart& autostart() override { return autostart_; }
  std::shared_ptr<Keychain> keychain() override { return keychain_; }
  DiskList& disks() override { return disks_; }
  const AppConfig& config() const override { return config_; }

  // ---- for tests ----------------------------------------------------------------
  // A page's call, as the web engine would hand it over; the future settles
  // when the command answers.
  std::future<core::Result<core::Json>> call(const std::string& label, const std::string& url,
                                            const std::string& key, core::Json args = core::Json::object(),
                                            std::uint64_t frame = 1);
  // The same with the arguments' text as the page wrote it, not read yet.
  std::future<core::Result<core::Json>> call_text(const std::string& label, const std::string& url,
                                                 const std::string& key, std::string args_text,
                                                 std::uint64_t frame = 1);
  // A whole call as the web engine would hand it over (its `reply` is set
  // here): for the document, the arguments' file and the like.
  std::future<core::Result<core::Json>> send(Call c) { return hand_over(std::move(c)); }
  // A request on a registered scheme; the future settles with the response.
  std::future<SchemeResponse> request(const std::string& scheme, SchemeRequest request);
  // A navigation of a window's top-level page: runs its policy, records the
  // URL when allowed, and answers the policy's decision.
  bool navigate(const std::string& label, const std::string& url);
  // A page's request for a new window (runs the window's new-window policy).
  void request_new_window(const std::string& label, const std::string& url);
  // The user asks to close a window (the window's event handler runs first).
  void user_close(const std::string& label);

  std::optional<WindowState> window(const std::string& label);
  std::vector<EmittedEvent> events();
  // Events that reached a listener: (label, frame, handler, event, payload).
  struct Delivery {
    std::string label;
    std::uint64_t frame;
    std::uint64_t handler;
    std::string event;
    core::Json payload;
  };
  std::vector<Delivery> deliveries();
  std::vector<std::string> frame_rate_unlocked();
  std::vector<std::string> pointer_lock_allowed();
  std::optional<int> exit_code();
  // How start_successor() answers (default: the new process started), and
  // how often it was asked. Set it before the calls.
  std::function<core::Status()> successor;
  int successors_started();

  MemoryOpener opener_;
  MemoryDialogs dialogs_;
  MemoryNotifications notifications_;
  MemoryAutostart autostart_;
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  MemoryDisks disks_;

 private:
  // Hands a page's call to the call handler; the future settles with its answer.
  std::future<core::Result<core::Json>> hand_over(Call c);
  void deliver(const std::vector<Listener>& to, const std::string& event, const core::Json& payload);
  void run_exit_hooks();

  fs::path root_;
  AppConfig config_;
  std::vector<std::string> args_;
  std::mutex m_;
  std::map<std::string, SchemeHandler> schemes_;
  std::function<void(Call)> call_handler_;
  std::vector<std::function<void(const std::string&)>> webview_hooks_;
  std::vector<std::function<void()>> exit_hooks_;
  std::map<std::string, WindowState> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> frame_rate_, pointer_lock_;
  Progress progress_;
  std::optional<int> exit_code_;
  int successors_ = 0;
  bool exited_ = false;
  Listeners listeners_;
};

}  // namespace platform::memory
