#pragma once
// Native services for the pages in editor windows: the generation token
// through the product's tool, job progress on the shared progress bar,
// notifications of finished jobs, and revealing a job's output.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace kiv::bridge {

namespace fs = std::filesystem;

inline constexpr std::string_view kSecretName = "generation-token";

// Runs the tool's "secret set" (value present) or "secret delete". The value
// only ever reaches the tool's standard input.
core::Status zephrin_secret(platform::App& app, const std::string& name, const std::optional<std::string>& value);

// The progress bar state for a job's progress.
platform::Progress progress_for(bool running, std::optional<double> fraction, bool failed);

// The notification a finished job gives: title and body.
std::pair<std::string, std::string> job_notification(const std::string& window_title, const std::string& label,
                                                     bool ok, const std::string& message);

core::Result<fs::path> game_root(platform::App& app, const std::string& window);

core::Result<core::Json> secret_set(platform::App& app, const std::string& name, const std::string& value);
core::Result<core::Json> secret_delete(platform::App& app, const std::string& name);
core::Result<core::Json> job_progress(platform::App& app, const std::string& window, bool running,
                                      std::optional<double> fraction, bool failed);
core::Result<core::Json> job_finished(platform::App& app, const std::string& window, const std::string& label,
                                      bool ok, const std::string& message);
core::Result<core::Json> reveal_output(platform::App& app, const std::string& window, const std::string& path);

}  // namespace kiv::bridge
