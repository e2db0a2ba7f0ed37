// The webview shell on GTK 3 and WebKitGTK 4.1: start-up, the main loop and
// the end of the program (gtk_shell.hpp lists the files of the rest).
//
// Page calls come from the web process extension (extension/), which reports
// the calling frame's id and the calling document's real address with each
// call.
#include "platform/gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/gtk/after_predecessor.hpp"
#include "platform/gtk/first_load.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/successor.hpp"

namespace platform::gtk {

namespace {

// How long a restarted program may take to report that it runs, and how long
// it waits at most for the program that started it to end.
constexpr std::chrono::seconds kSuccessorLimit{60};
constexpr std::chrono::seconds kPredecessorLimit{120};

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// A session that ends, a `kill` or Ctrl+C: the application quits through its
// main loop as when its last window closes, so its exit hooks run (editor
// runtimes stopped). The status is the shell's for an end by that signal.
gboolean on_quit_signal(gpointer data) {
  auto* quit = static_cast<std::pair<GtkApp*, int>*>(data);
  quit->first->exit(128 + quit->second);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- start-up --------------------------------------------------------------------

GtkApp::GtkApp(AppConfig config, int argc, char** argv)
    : config_(std::move(config)),
      executable_(executable_path()),
      restart_fd_(take_restart_fd()),
      progress_(config_.identifier),
      notifications_(config_.product_name.empty() ? config_.identifier : config_.product_name),
      autostart_(config_.identifier, config_.product_name, executable_) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
  adopt_main_thread();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Zephrin: cannot open a display\n");
    std::exit(1);
  }
  if (!config_.product_name.empty()) g_set_application_name(config_.product_name.c_str());

  context_ = webkit_web_context_new();
  g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), this);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
  media_reads_.attach(context_);
  TopLevelNavigation::register_stopped_scheme(context_);

  if (config_.icon_rgba && config_.icon_size > 0) {
    GBytes* bytes = g_bytes_new(config_.icon_rgba, static_cast<gsize>(config_.icon_size) * config_.icon_size * 4);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_size,
                                                config_.icon_size, config_.icon_size * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
}

GtkApp::~GtkApp() = default;

void GtkApp::on_initialize_extensions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  fs::path dir;
  fs::path base = self->executable_.parent_path();
  for (const auto& candidate : {base / "web-extensions", base.parent_path() / "web-extensions"}) {
    std::error_code ec;
    if (fs::exists(candidate / "libzephrin_web_extension.so", ec)) {
      dir = candidate;
      break;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "the page bridge (web-extensions/libzephrin_web_extension.so) is missing\n");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  GVariantBuilder scripts;
  g_variant_builder_init(&scripts, G_VARIANT_TYPE("as"));
  for (const auto& s : self->config_.page_scripts) g_variant_builder_add(&scripts, "s", s.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&scripts));
}

void GtkApp::set_call_handler(std::function<void(Call)> handler) {
  on_main([&] { call_handler_ = std::move(handler); });
}

void GtkApp::on_webview_created(std::function<void(const std::string&)> hook) {
  on_main([&] { webview_hooks_.push_back(std::move(hook)); });
}

void GtkApp::on_exit(std::function<void()> hook) {
  on_main([&] { exit_hooks_.push_back(std::move(hook)); });
}

core::Status GtkApp::start_successor() {
  if (executable_.empty()) return core::fail("the program's own path is unknown");
  return platform::start_successor(executable_, args_, kSuccessorLimit);
}

int GtkApp::run(std::function<core::Status(App&)> setup) {
  quit_signals_ = {{{this, SIGTERM}, {this, SIGINT}, {this, SIGHUP}}};
  for (auto& quit : quit_signals_) g_unix_signal_add(quit.second, on_quit_signal, &quit);
  auto start = [this, setup = std::move(setup)] {
    if (finishing_) return;
    auto status = setup(*this);
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
      finish(1);
      return;
    }
    // Started by a predecessor: the setup has finished, and once the windows
    // it opened show their first pages (see successor.hpp), this version is
    // the installed one. A version that ends before is undone.
    if (restart_fd_ >= 0) report_after_first_loads();
  };
  if (restart_fd_ >= 0) {
    // Started by a predecessor: the loop runs, so say so, and set up only
    // once the predecessor has ended its work.
    post_to_main([this, start = std::move(start)]() mutable {
      report_started(restart_fd_);
      after_predecessor(restart_fd_, kPredecessorLimit, std::move(start));
    });
  } else {
    post_to_main(std::move(start));
  }
  if (!finishing_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_code_;
}

void GtkApp::report_after_first_loads() {
  auto report = [this] {
    if (restart_fd_ < 0) return;
    report_started(restart_fd_);
    ::close(std::exchange(restart_fd_, -1));
  };
  auto loading = std::make_shared<std::size_t>(windows_.size());
  if (*loading == 0) return report();
  for (auto& [label, window] : windows_) {
    after_first_load(window->view, kFirstPageShown, [loading, report] {
      if (--*loading == 0) report();
    });
  }
}

void GtkApp::finish(int code) {
  if (finishing_) return;
  finishing_ = true;
  exit_code_ = code;
  for (auto& hook : exit_hooks_) hook();
  if (loop_running_) gtk_main_quit();
}

}  // namespace platform::gtk

namespace platform {

std::unique_ptr<App> make_gtk_app(AppConfig config, int argc, char** argv) {
  return std::make_unique<gtk::GtkApp>(std::move(config), argc, argv);
}

}  // namespace platform
