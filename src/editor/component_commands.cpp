/*
 * Answers the page's requests about the editor component and starts its program. The command
 * handlers take the id from the arguments, call the plain functions and turn their result or error
 * into the dispatcher's answer. Status reads the installed metadata at once but answers from the
 * callback of newest(); its waiting overloads wrap that in core::wait_for. Removal and opening
 * finish within the call, so they are registered with add rather than add_later.
 */
#include "editor/component_commands.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "editor/component_install.hpp"
#include "editor/launcher.hpp"

extern char** environ;

namespace components {

namespace fs = std::filesystem;

void status(platform::App& app, const Service& service, const std::string& id, dispatch::Answer done) {
  if (id != kKiv) return done(core::fail(unknown_component(id)));
  std::optional<Meta> meta = installed(app, id);
  core::Json installed_version = meta ? core::Json(meta->version) : core::Json(nullptr);
  // The installed version is captured by value because the callback may run after this function
  // has returned.
  newest(service, id, [installed_version, done = std::move(done)](core::Result<std::optional<Build>> build) {
    core::Json answer = core::Json::object();
    answer["installed"] = installed_version;
    // A build fills "available"; a successful but empty result makes "missing" the text "none"; a
    // failed query makes it kOffline.
    if (build && *build) {
      core::Json available = core::Json::object();
      available["version"] = (*build)->version;
      available["size"] = (*build)->size;
      answer["available"] = std::move(available);
      answer["missing"] = nullptr;
    } else {
      answer["available"] = nullptr;
      answer["missing"] = build ? "none" : std::string(kOffline);
    }
    done(std::move(answer));
  });
}

core::Result<core::Json> status(platform::App& app, const Service& service, const std::string& id) {
  return core::wait_for<core::Result<core::Json>>(
      [&](dispatch::Answer done) { status(app, service, id, std::move(done)); });
}

core::Status remove(platform::App& app, const std::string& id) {
  // The id becomes part of the path deleted below, so anything but kKiv is turned away first.
  if (id != kKiv) return core::fail(unknown_component(id));
  if (std::optional<std::string> busy = in_use(app)) return core::fail(*busy);
  if (std::shared_ptr<Components> list = app.state<Components>(); list && list->is_installing(id)) {
    return core::fail("It's still being installed.");
  }
  std::error_code ec;
  // A path that doesn't exist is no error for remove_all, so removing a component that isn't
  // installed succeeds.
  fs::remove_all(component_root(app, id), ec);
  if (ec) return core::fail(ec.message());
  return {};
}

core::Status launch(const fs::path& path) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, so that it outlives this application's terminal and
  // signals to this process group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so strerror gets err. argv
  // points into program, which must live until this returns.
  int err = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) return core::fail("KIV couldn't start: " + std::string(std::strerror(err)));
  // An ended child stays a zombie until it is waited for. The thread blocks in waitpid for that
  // and starts over when a signal interrupts it.
  std::thread([pid] {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

core::Status open(platform::App& app) {
  std::optional<Meta> meta = installed(app, kKiv);
  if (!meta) return core::fail("Install KIV first.");
  if (meta->app) {
    fs::path target = component_dir(app, kKiv) / *meta->app;
    std::error_code ec;
    // The path comes from component.json, so it must pass plain_relative before it is looked up or
    // started. An error from exists counts as missing.
    if (core::plain_relative(*meta->app) && fs::exists(target, ec)) return launch(target);
    return core::fail("KIV's app is missing. Install KIV again from My Library.");
  }
  return show_launcher(app);
}

void component_status(platform::App& app, const dispatch::Args& args, dispatch::Answer answer) {
  std::string id = args.text("id");
  // Checked before the service lookup, so an unknown id gets its own message even while there is
  // no connection.
  if (id != kKiv) return answer(core::fail(unknown_component(id)));
  core::Result<Service> service = service_of(app);
  if (!service) return answer(core::fail(service.error()));
  status(app, *service, id, std::move(answer));
}

core::Result<core::Json> component_status(platform::App& app, const dispatch::Args& args) {
  return core::wait_for<core::Result<core::Json>>(
      [&](dispatch::Answer done) { component_status(app, args, std::move(done)); });
}

core::Result<core::Json> component_remove(platform::App& app, const dispatch::Args& args) {
  std::string id = args.text("id");
  if (core::Status removed = remove(app, id); !removed) return core::fail(removed.error());
  return core::Json(nullptr);
}

core::Result<core::Json> kiv_open(platform::App& app, const dispatch::Args&) {
  if (core::Status opened = open(app); !opened) return core::fail(opened.error());
  return core::Json(nullptr);
}

void add_commands(dispatch::Dispatcher& d) {
  d.add_later("component_install", [](platform::App& app, const dispatch::Args& args, dispatch::Answer answer) {
    component_install(app, args, std::move(answer));
  });
  // component_status is overloaded, so the lambda selects the form that takes an Answer;
  // component_remove has one form and is passed directly.
  d.add_later("component_status", [](platform::App& app, const dispatch::Args& args, dispatch::Answer answer) {
    component_status(app, args, std::move(answer));
  });
  d.add("component_remove", component_remove);
  d.add("kiv_open", kiv_open);
}

}  // namespace components
