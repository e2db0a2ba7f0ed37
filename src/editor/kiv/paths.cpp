/*
 * Works out where the runtime, Bun and the zephrin tool lie, and builds the commands that run the
 * editor's script. Install::paths only computes locations, either from the install's own folder or
 * from the application's executable and resources. The free function paths adds the checks that
 * the runtime and Bun exist, and kiv_command builds on it, so a missing piece is reported before a
 * process is started.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "editor/kiv/state.hpp"

namespace kiv {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

core::Result<fs::path> executable_dir() {
  std::error_code ec;
  // On Linux this link names the running binary itself, however it was launched.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(ec.message());
  return self.parent_path();
}

}  // namespace

core::Result<Paths> Install::paths(platform::App& app) const {
  Paths p;
  if (dir) {
    p.runtime_dir = *dir / "runtime";
    p.bun = *dir / "bin" / exe("bun");
    p.zephrin_bin = *dir / "bin" / exe("zephrin");
  } else {
    auto bin = executable_dir();
    if (!bin) return core::fail(bin.error());
    auto resources = app.resource_dir();
    if (!resources) return core::fail(resources.error());
    p.runtime_dir = *resources / "runtime";
    p.bun = *bin / exe("bun");
    p.zephrin_bin = *bin / exe("zephrin");
  }
  // The variable replaces the runtime folder alone, in both layouts; the two programs keep their
  // places.
  if (const char* runtime = std::getenv("KIV_RUNTIME_DIR")) p.runtime_dir = fs::path(runtime);
  return p;
}

core::Result<std::shared_ptr<State>> state_of(platform::App& app) {
  auto state = app.state<State>();
  // The state exists only after setup has handed it to the application.
  if (!state) return core::fail("The editor plugin is not set up.");
  return state;
}

core::Result<Paths> paths(platform::App& app) {
  auto state = state_of(app);
  if (!state) return core::fail(state.error());
  auto p = (*state)->install.paths(app);
  if (!p) return p;
  if (!present(p->runtime_dir / "editor-core" / "src" / "cli.ts")) {
    return core::fail("The KIV runtime is missing from " + p->runtime_dir.string() + ".");
  }
  if (!present(p->bun)) return core::fail("KIV's Bun is missing at " + p->bun.string() + ".");
  return p;
}

core::Result<Command> kiv_command(platform::App& app, const std::vector<std::string>& args) {
  auto p = paths(app);
  if (!p) return core::fail(p.error());
  // No check is needed here: paths has just succeeded, and it needs the same state.
  auto state = state_of(app);
  Command c;
  c.program = p->bun;
  c.args.push_back((p->runtime_dir / "editor-core" / "src" / "cli.ts").string());
  for (auto& a : args) c.args.push_back(a);
  c.cwd = p->runtime_dir;
  c.env["PATH"] = (*state)->shell_path;
  c.env["NO_COLOR"] = "1";
  // The tool is optional: without it the variable stays unset and the command can still run.
  if (present(p->zephrin_bin)) c.env["KIV_ZEPHRIN_BIN"] = p->zephrin_bin.string();
  // These are defaults that a caller may change before starting the process.
  c.in = Stdio::Null;
  c.out = Stdio::Inherit;
  c.err = Stdio::Inherit;
  return c;
}

}  // namespace kiv
