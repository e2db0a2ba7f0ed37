#pragma once
// The webview shell as the rest of the program sees it: shared state by type,
// windows by label, events, the main thread, per-user folders and the system
// services. Two backends implement it: GTK + WebKitGTK (gtk/) and an
// in-memory one for tests (memory/). Nothing outside src/platform includes a
// GTK or WebKit header.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/services.hpp"
#include "platform/types.hpp"

namespace platform {

// What the shell needs to know about the application before it starts.
struct AppConfig {
  std::string identifier;  // names the per-user folders
  std::string product_name;
  std::string version;
  std::vector<std::string> page_scripts;  // put into every frame at document start
  const unsigned char* icon_rgba = nullptr;  // 32 x 32 RGBA, or null
  int icon_size = 0;
};

class App {
 public:
  virtual ~App() = default;

  // ---- shared state, one value per type -------------------------------------
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // The registered value, or null when none is registered (yet).
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // ---- start-up -------------------------------------------------------------
  // Registers a URL scheme (before run()). Pages of registered schemes are
  // local pages for the command gate.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // Receives every command call of every page, on the main thread or any other.
  virtual void set_call_handler(std::function<void(Call)> handler) = 0;
  // Called on the main thread for every new webview (the window's label).
  virtual void on_webview_created(std::function<void(const std::string& label)> hook) = 0;
  // Called once when the application is about to exit.
  virtual void on_exit(std::function<void()> hook) = 0;
  // Runs the event loop; `setup` runs once on the main thread when it starts.
  // A setup error ends the application with that text. Returns the exit code.
  virtual int run(std::function<core::Status(App&)> setup) = 0;

  // ---- windows: any thread; the change itself happens on the main thread ----
  virtual core::Status create_window(WindowSpec window_spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual core::Status close_window(const std::string& label) = 0;
  virtual core::Status destroy_window(const std::string& label) = 0;
  virtual core::Status minimize(const std::string& label) = 0;
  virtual core::Status unminimize(const std::string& label) = 0;
  virtual core::Status maximize(const std::string& label, bool on) = 0;
  virtual core::Status focus(const std::string& label) = 0;
  virtual core::Status set_fullscreen(const std::string& label, bool on) = 0;
  virtual core::Status set_title(const std::string& label, const std::string& title) = 0;
  virtual core::Status set_size(const std::string& label, int width, int height) = 0;
  virtual core::Status show(const std::string& label, bool visible) = 0;
  virtual core::Result<std::string> title(const std::string& label) = 0;
  virtual core::Result<std::pair<int, int>> size(const std::string& label) = 0;
  virtual core::Result<bool> is_fullscreen(const std::string& label) = 0;
  virtual core::Result<bool> is_minimized(const std::string& label) = 0;
  virtual core::Result<bool> is_focused(const std::string& label) = 0;
  // The application's one progress indicator, written through a window.
  virtual core::Status set_progress(const std::string& label, Progress progress) = 0;
  virtual Progress progress() = 0;
  // Webview hooks: lift the 60 fps cap; grant pointer-lock requests.
  virtual void unlock_frame_rate(const std::string& label) = 0;
  virtual void allow_pointer_lock(const std::string& label) = 0;

  // ---- events to pages --------------------------------------------------------
  // Delivers `event` to the listeners of every window, or of one.
  virtual void emit(const std::string& event, const core::Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const core::Json& payload) = 0;
  // Page listeners, recorded by the event commands after the gate admitted
  // them. listen() records nothing and answers false when the frame shows
  // another document than `document` by now.
  virtual bool listen(const std::string& label, std::uint64_t frame, std::uint64_t document,
                      const std::string& event, std::uint64_t handler) = 0;
  virtual void unlisten(const std::string& label, std::uint64_t frame, const std::string& event,
                        std::uint64_t handler) = 0;
  // Whether the window's frame still shows the calling document (true when
  // the backend does not tell documents apart).
  virtual bool shows_document(const std::string& label, std::uint64_t frame, std::uint64_t document) = 0;

  // ---- the main thread, exit and a successor ----------------------------------------
  virtual void run_on_main(std::function<void()> work) = 0;
  virtual void exit(int code) = 0;
  // Starts this program again as a second process, with this process's
  // arguments, and waits until the new process reports that its event loop
  // runs (platform/successor.hpp); it then holds back its setup until this
  // process has ended. Any thread but the main one. This process runs on
  // either way: exit() ends it. The error says why the new one did not start.
  virtual core::Status start_successor() = 0;
  virtual const std::vector<std::string>& args() const = 0;

  // ---- per-user folders (XDG, joined with the identifier) and resources -------
  virtual core::Result<fs::path> data_dir() = 0;
  virtual core::Result<fs::path> cache_dir() = 0;
  virtual core::Result<fs::path> config_dir() = 0;
  virtual core::Result<fs::path> resource_dir() = 0;
  // The user's own folders (not joined with the identifier).
  virtual core::Result<fs::path> user_config_dir() = 0;
  virtual core::Result<fs::path> downloads_dir() = 0;
  virtual core::Result<fs::path> home_dir() = 0;

  // ---- system services ------------------------------------------------------------
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Notifications& notifications() = 0;
  virtual Autostart& autostart() = 0;
  // Shared: work in the background (a keyring read at start-up) may still
  // hold it while the application goes away.
  virtual std::shared_ptr<Keychain> keychain() = 0;
  virtual DiskList& disks() = 0;

  virtual const AppConfig& config() const = 0;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
};

}  // namespace platform
