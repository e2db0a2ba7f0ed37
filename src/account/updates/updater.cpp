#include "account/updates/updater.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "account/updates/bundle.hpp"
#include "account/updates/installation.hpp"
#include "account/updates/minisign.hpp"
#include "account/updates/restart_guard.hpp"
#include "context/config.hpp"
#include "core/body_file.hpp"
#include "core/http.hpp"
#include "core/url.hpp"
#include "remote/remote.hpp"

namespace updates {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The updater's own connections: no session cookies, and bounded waits, so
// a server that takes the connection and stalls cannot hold a command forever.
core::http::Client client_for(const Settings& settings) {
  core::http::Settings http;
  http.ca_file = settings.ca_file;
  http.connect_limit = settings.connect_limit;
  http.idle_limit = settings.idle_limit;
  return core::http::Client(http);
}

// The downloaded bundle's bytes, mapped from its file rather than read
// into memory: the pages are the file's, and go back to it under pressure.
class MappedBundle {
 public:
  static core::Result<std::unique_ptr<MappedBundle>> of(const core::BodyFile& file) {
    std::unique_ptr<MappedBundle> mapped(new MappedBundle());
    mapped->size_ = static_cast<std::size_t>(file.size());
    if (mapped->size_ == 0) return mapped;
    int fd = file.open_for_reading();
    if (fd < 0) return core::fail(std::strerror(errno));
    void* at = ::mmap(nullptr, mapped->size_, PROT_READ, MAP_SHARED, fd, 0);
    int error = errno;
    ::close(fd);
    if (at == MAP_FAILED) return core::fail(std::strerror(error));
    mapped->at_ = at;
    return mapped;
  }
  ~MappedBundle() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  std::string_view bytes() const { return at_ ? std::string_view(static_cast<const char*>(at_), size_) : ""; }

 private:
  MappedBundle() = default;
  void* at_ = nullptr;
  std::size_t size_ = 0;
};

// The applications with an install running: one at a time each.
std::mutex installing_mutex;
std::set<const platform::App*> installing;  // guarded by installing_mutex

// An application's turn to install, given back when the last copy of it
// goes (an install that goes on in callbacks takes a copy along); null
// while another install of that application runs.
std::shared_ptr<const void> take_install_turn(const platform::App& app) {
  std::lock_guard lock(installing_mutex);
  if (!installing.insert(&app).second) return nullptr;
  return std::shared_ptr<const void>(&app, [](const void* of) {
    std::lock_guard lock(installing_mutex);
    installing.erase(static_cast<const platform::App*>(of));
  });
}

}  // namespace

core::Result<Update> read_manifest(std::string_view body, const Settings& settings) {
  auto manifest = core::parse_strict(body);
  if (!manifest || !manifest->is_object()) return core::fail("the update manifest is not a JSON object");
  auto version = manifest->find("version");
  if (version == manifest->end() || !version->is_string()) return core::fail("the update manifest has no version");
  Update update;
  update.version = version->get<std::string>();
  if (auto notes = manifest->find("notes"); notes != manifest->end() && notes->is_string()) {
    update.notes = notes->get<std::string>();
  }
  auto platforms = manifest->find("platforms");
  std::string key = settings.target + "-" + settings.arch;
  if (platforms == manifest->end() || !platforms->is_object() || !platforms->contains(key)) {
    return core::fail("the update manifest has no entry for " + key);
  }
  const auto& entry = (*platforms)[key];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string()) {
    return core::fail("the update manifest's entry for " + key + " is incomplete");
  }
  update.url = entry["url"].get<std::string>();
  update.signature = entry["signature"].get<std::string>();
  return update;
}

Settings Settings::of_this_build() {
  Settings settings;
  settings.pubkey = context::updater_pubkey();
  settings.current_version = context::build_package().version.to_string();
  std::error_code error;
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return settings;
}

core::Result<std::optional<Update>> find(const std::string& base, const Settings& settings) {
  std::string endpoint = base + kEndpointPath;
  auto url = core::Url::parse_or_reason(endpoint);
  if (!url) return core::fail(url.error());
  // The checker: updates come over https only, nothing is sent otherwise.
  if (url->scheme != "https") return core::fail("The update endpoint must use https: " + endpoint);
  auto current = context::SemVer::try_parse(settings.current_version);
  if (!current) return core::fail("The running version is not a semantic version: " + settings.current_version);
  if (!read_public_key(settings.pubkey)) return core::fail("The update key is not a minisign public key.");

  replace_all(endpoint, "{{target}}", settings.target);
  replace_all(endpoint, "{{arch}}", settings.arch);
  replace_all(endpoint, "{{current_version}}", settings.current_version);
  auto answer = client_for(settings).send(core::http::Request::get(endpoint));
  if (!answer || !answer->complete()) return core::fail(kCannotCheck);
  if (answer->status == 204) return std::optional<Update>();
  if (answer->status < 200 || answer->status > 299) return core::fail(kCannotCheck);
  auto update = read_manifest(answer->body, settings);
  if (!update) return core::fail(kCannotCheck);
  auto offered = context::SemVer::try_parse(update->version);
  if (!offered) return core::fail(kCannotCheck);
  if (offered->compare(*current) <= 0) return std::optional<Update>();
  update->current_version = settings.current_version;
  return std::optional<Update>(std::move(*update));
}

core::Status download_and_install(const Update& update, const Settings& settings,
                                  const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress,
                                  const std::function<core::Status(const std::filesystem::path& previous)>& start) {
  auto key = read_public_key(settings.pubkey);
  if (!key) return core::fail(key.error());
  auto installed = installation_folder(settings.executable);
  if (!installed) return core::fail(installed.error());

  auto bundle = core::BodyFile::create(installed->parent_path());
  if (!bundle) return core::fail("the download can't be stored: " + bundle.error());
  std::optional<std::string> refused;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  core::http::Request request = core::http::Request::get(update.url);
  request.on_head = [&](const core::http::Response& head) {
    total = head.content_length;
    if (total && *total > settings.bundle_limit) {
      refused = kTooLargeBundle;
      return false;
    }
    return head.status >= 200 && head.status <= 299;
  };
  request.on_body = [&](std::string_view piece) {
    if (received + piece.size() > settings.bundle_limit) {
      refused = kTooLargeBundle;
      return false;
    }
    if (auto stored = (*bundle)->append(piece); !stored) {
      refused = "the download can't be stored: " + stored.error();
      return false;
    }
    received += piece.size();
    progress(received, total);
    return true;
  };
  auto answer = client_for(settings).send(request);
  if (!answer) return core::fail(answer.error());
  if (refused) return core::fail(*refused);
  if (answer->status < 200 || answer->status > 299) {
    return core::fail("the download answered with status " + std::to_string(answer->status));
  }
  if (answer->body_error) return core::fail(*answer->body_error);

  auto mapped = MappedBundle::of(**bundle);
  if (!mapped) return core::fail("the download can't be read: " + mapped.error());
  std::string_view bytes = (*mapped)->bytes();
  if (auto verified = verify_signature(bytes, update.signature, *key); !verified) return verified;
  return replace_installation(
      *installed, settings.executable.filename().string(),
      [bytes](const std::filesystem::path& fresh) { return unpack_bundle(bytes, fresh); }, start);
}

core::Result<core::Json> check(platform::App& app, const Settings& settings) {
  auto remote = app.state<remote::Remote>();
  auto found = find(remote ? remote->base() : context::default_remote(), settings);
  if (!found) return core::fail(found.error());
  if (!*found) return core::Json(nullptr);
  const Update& update = **found;
  core::Json available = core::Json::object();
  available["version"] = update.version;
  available["currentVersion"] = update.current_version;
  available["notes"] = update.notes ? core::Json(*update.notes) : core::Json(nullptr);
  return available;
}

std::optional<core::Result<core::Json>> install(platform::App& app, const Settings& settings) {
  // One at a time; after one that started its new version, none.
  auto turn = take_install_turn(app);
  if (!turn || app.state<Restarting>()) return core::fail(kAlreadyInstalling);
  auto remote = app.state<remote::Remote>();
  auto found = find(remote ? remote->base() : context::default_remote(), settings);
  if (!found) return core::fail(found.error());
  if (!*found) return core::fail(kUpToDate);
  auto progress = [&app](std::uint64_t received, std::optional<std::uint64_t> total) {
    core::Json payload = core::Json::object();
    payload["received"] = received;
    payload["total"] = total ? core::Json(*total) : core::Json(nullptr);
    app.emit(kProgressEvent, payload);
  };
  // Installations are one at a time (installation.hpp); after one that
  // started its new version, a later one only puts the installation back.
  auto start = [&app, &settings](const std::filesystem::path& previous) -> core::Status {
    if (app.state<Restarting>()) return core::fail("Zephrin is already restarting into its new version");
    auto started = app.start_successor();
    if (!started) return core::fail("the new version couldn't be started: " + started.error());
    // At its end this process watches the new version until it has set up.
    app.manage(std::make_shared<Restarting>(
        Restarting{settings.executable.parent_path(), previous, settings.executable.filename().string()}));
    return {};
  };
  auto installed = download_and_install(**found, settings, progress, start);
  if (!installed) return core::fail(kNotInstalled + installed.error());
  // The new version runs and waits for this process to end its work.
  app.exit(0);
  return std::nullopt;
}

core::Result<core::Json> update_check(platform::App& app, const dispatch::Args&) {
  return check(app, Settings::of_this_build());
}

std::optional<core::Result<core::Json>> update_install(platform::App& app, const dispatch::Args&) {
  return install(app, Settings::of_this_build());
}

}  // namespace updates
