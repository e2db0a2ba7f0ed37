#pragma once
// Installing the editor component: the newest build is downloaded to
// .download.zip (hashed as it arrives, with progress events), checked
// against its SHA-256, unpacked and swapped in.
#include <chrono>
#include <functional>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "editor/components.hpp"
#include "platform/app.hpp"

namespace components {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Progress events go out when more than this has passed since the last one.
inline constexpr std::chrono::milliseconds kProgressEvery{150};

// The installed version, or the message of a failed installation.
using Installed = std::function<void(core::Result<std::string>)>;

// Downloads, verifies, unpacks and swaps in the newest build of `id`;
// `done` gets the installed version. No thread waits meanwhile: the package
// is written and hashed as it arrives and unpacked by tasks of the blocking
// pool.
void install(platform::App& app, const Service& service, const std::string& id, Installed done,
             const Clock& now = std::chrono::steady_clock::now);

// The command's work: refuses other ids, an editor in use and a second
// installation of the same id; otherwise runs `install` with `id` listed in
// `Components` meanwhile.
void install_command(platform::App& app, const Service& service, const std::string& id, Installed done,
                     const Clock& now = std::chrono::steady_clock::now);
// The same, waiting for the outcome on the calling thread.
core::Result<std::string> install_command(platform::App& app, const Service& service, const std::string& id,
                                          const Clock& now = std::chrono::steady_clock::now);

// "component_install" {id}: the installed version as a JSON string; also as
// a call that waits for its answer.
void component_install(platform::App& app, const dispatch::Args& args, dispatch::Answer answer);
core::Result<core::Json> component_install(platform::App& app, const dispatch::Args& args);

}  // namespace components
