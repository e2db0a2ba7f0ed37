// Start-up of Zephrin desktop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "account/updates/restart_guard.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "context/app_context.hpp"
#include "platform/gtk/gtk_app.hpp"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<context::AppContext> context;
  std::string error;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(context::build_context({}));
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it.
std::optional<context::AppContext> build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_on_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to create the application context: %s\n", job.error.c_str());
    return std::nullopt;
  }
  return std::move(job.context);
}

}  // namespace

int main(int argc, char** argv) {
  // The program that installed an update, watching the new version.
  if (auto guard = updates::read_guard_command_line(std::vector<std::string>(argv, argv + argc))) {
    return updates::run_guard(*guard);
  }
  // An update on trial whose guard was lost is finished before anything else.
  if (auto finished = updates::finish_trial_at_start(std::vector<std::string>(argv, argv + argc))) return *finished;

  std::string origin = zephrin_desktop::remote_origin(std::getenv("ZEPHRIN_REMOTE"), context::default_remote());

  auto context = build_context_on_big_stack();
  if (!context) return 101;

  auto app = platform::make_gtk_app(zephrin_desktop::shell_config(*context), argc, argv);
  origin = zephrin_desktop::without_trailing_slashes(origin);
  auto application = zephrin_desktop::assemble(*app, *context, origin);

  int code = app->run(zephrin_desktop::setup);
  // Tasks may still be running (a download, a request waiting for the
  // network, a call an installed update left pending): they use the
  // application, its shared state and the context. The process ends here
  // without tearing those down under them. Nothing is left to write: settings,
  // download records and the session's cookies are saved when they change,
  // and the exit hooks (editor runtimes stopped) ran before run() returned.
  std::fflush(nullptr);
  // After an update this process watches the new version until it has set up.
  updates::become_guard(*app);
  std::_Exit(code);
}
