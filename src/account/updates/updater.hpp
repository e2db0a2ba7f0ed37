#pragma once
// The application's self-updater: asks the update endpoint on the remote
// site whether a newer version is offered, downloads it with progress,
// checks its signature against the configured key, installs it and starts
// it. The installation is the running program's folder (installation.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/zip_reader.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace updates {

inline constexpr const char* kEndpointPath = "/api/app-updates/{{target}}-{{arch}}/{{current_version}}";
inline constexpr const char* kCannotCheck = "Zephrin can't check for updates right now.";
inline constexpr const char* kUpToDate = "Zephrin is up to date.";
inline constexpr const char* kNotInstalled = "The update couldn't be installed: ";
// One update at a time: the answer to `update_install` while another call
// installs, or once one has installed and the application is restarting.
inline constexpr const char* kAlreadyInstalling = "Zephrin is already installing an update.";
inline constexpr const char* kProgressEvent = "update-download";
// The longest update manifest read: a longer answer is not read (the check
// fails with kCannotCheck).
inline constexpr std::uint64_t kMostManifestBytes = 1024 * 1024;

// The largest bundle downloaded: what the archive reader takes at most (its
// entries' sizes added up, and its central directory), with 1 GiB more for
// the entries' own headers. A larger download ends with kTooLargeBundle.
inline constexpr std::uint64_t kMostBundleBytes =
    core::zip::kMostTotalBytes + core::zip::kMostDirectoryBytes + (std::uint64_t{1} << 30);
inline constexpr const char* kTooLargeBundle = "the download is larger than an update bundle can be";

struct Settings {
  std::string pubkey;           // Base64 of a minisign public-key file
  std::string current_version;  // semantic version of the running build
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path executable;  // the running program; its folder is what an update replaces
  std::string ca_file;               // CA certificates to trust instead of the system's (empty: the system's)
  // Each request of the updater gives up when it cannot connect (TLS
  // included) within `connect_limit`, or receives nothing for `idle_limit`.
  std::chrono::milliseconds connect_limit{30000};
  std::chrono::milliseconds idle_limit{30000};
  // The bundle is written to an unnamed file beside the installation as it
  // arrives, and the download ends past this many bytes.
  std::uint64_t bundle_limit = kMostBundleBytes;

  // This build's settings: the configured key, the package version, /proc/self/exe.
  static Settings of_this_build();
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;        // the bundle
  std::string signature;  // the text of its minisign signature file
};

// Reads the endpoint's answer: version, notes, and the bundle of the
// settings' platform. The error says what is missing.
core::Result<Update> read_manifest(std::string_view body, const Settings& settings);

// The updater's requests go out on `client` (the application's shared one)
// with the limits and the CA file of the settings, and without the session's
// cookies. No thread waits for them: `done` gets the outcome from the
// transfer's end.
using Found = std::function<void(core::Result<std::optional<Update>>)>;

// Asks `base` + the endpoint path; none when nothing newer is offered. A
// null `client` reaches nothing. Checks made while another one's request
// to the same endpoint, with the same limits, is under way share that
// request and its answer.
void find(const core::http::Client* client, const std::string& base, const Settings& settings, Found done);

using ProgressFn = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
using StartFn = std::function<core::Status(const std::filesystem::path& previous)>;

// Downloads (to a file, see Settings::bundle_limit), verifies and installs
// an update in place of the running program's installation, then has `start`
// start the new version, giving it the folder where the previous installation
// is kept; when that fails, the previous installation is put back. `progress`
// gets (received so far, announced length) once per received piece, in
// order. The error is the updater's text. The check and the installation run
// on the waiting pool once the bundle is there.
void download_and_install(const core::http::Client& client, const Update& update, const Settings& settings,
                          ProgressFn progress, StartFn start, std::function<void(core::Status)> done);

// The commands, with explicit settings (tests) and with this build's. On
// success `install` answers nothing (nullopt): the new version runs, this
// process ends and the page's call stays unanswered. Installs run one at a
// time per application: a call while another runs, or after one has
// succeeded, is answered kAlreadyInstalling at once, so the end of the
// process never falls inside another call's install step. check() and
// install() without `done` wait for the outcome on the calling thread.
void check(platform::App& app, const Settings& settings, std::function<void(core::Result<core::Json>)> done);
void install(platform::App& app, const Settings& settings,
             std::function<void(std::optional<core::Result<core::Json>>)> done);
core::Result<core::Json> check(platform::App& app, const Settings& settings);
std::optional<core::Result<core::Json>> install(platform::App& app, const Settings& settings);
void update_check(platform::App& app, const dispatch::Args& args, dispatch::Answer answer);
void update_install(platform::App& app, const dispatch::Args& args, dispatch::PendingAnswer answer);

}  // namespace updates
