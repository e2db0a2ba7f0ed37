#include "account/updates/updater.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "account/updates/bundle.hpp"
#include "account/updates/installation.hpp"
#include "account/updates/minisign.hpp"
#include "account/updates/restart_guard.hpp"
#include "context/config.hpp"
#include "core/body_file.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "remote/remote.hpp"

namespace updates {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The updater's requests: no session cookies, and bounded waits, so a
// server that takes the connection and stalls cannot hold a command forever.
core::http::Request request_for(std::string url, const Settings& settings) {
  core::http::Request request = core::http::Request::get(std::move(url));
  request.ca_file = settings.ca_file;
  request.connect_limit = settings.connect_limit;
  request.idle_limit = settings.idle_limit;
  request.with_cookies = false;
  return request;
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

// The checks under way, by client, endpoint and the settings of their
// request, with everyone waiting for each.
using Checked = std::function<void(const core::Result<core::http::Response>&)>;
struct ChecksUnderWay {
  using Key = std::tuple<const core::http::Client*, std::string, std::string, std::int64_t, std::int64_t>;
  std::mutex m;
  std::map<Key, std::vector<Checked>> waiting;
};

ChecksUnderWay& checks_under_way() {
  static auto* under_way = new ChecksUnderWay();  // lives until exit: answers may come late
  return *under_way;
}

// Asks the endpoint, or joins the request for it that is under way; `read`
// gets the answer.
void ask_endpoint(const core::http::Client& client, const std::string& endpoint, const Settings& settings,
                  Checked read) {
  ChecksUnderWay::Key key{&client, endpoint, settings.ca_file, settings.connect_limit.count(),
                          settings.idle_limit.count()};
  {
    std::lock_guard lock(checks_under_way().m);
    auto [it, first] = checks_under_way().waiting.try_emplace(key);
    it->second.push_back(std::move(read));
    if (!first) return;
  }
  core::http::Request request = request_for(endpoint, settings);
  request.body_limit = kMostManifestBytes;
  client.fetch(std::move(request), [key](core::Result<core::http::Response> answer) {
    std::vector<Checked> answered;
    {
      std::lock_guard lock(checks_under_way().m);
      auto it = checks_under_way().waiting.find(key);
      answered.swap(it->second);
      checks_under_way().waiting.erase(it);
    }
    for (Checked& one : answered) one(answer);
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

void find(const core::http::Client* client, const std::string& base, const Settings& settings, Found done) {
  std::string endpoint = base + kEndpointPath;
  auto url = core::Url::parse_or_reason(endpoint);
  if (!url) return done(core::fail(url.error()));
  // The checker: updates come over https only, nothing is sent otherwise.
  if (url->scheme != "https") return done(core::fail("The update endpoint must use https: " + endpoint));
  auto current = context::SemVer::try_parse(settings.current_version);
  if (!current) {
    return done(core::fail("The running version is not a semantic version: " + settings.current_version));
  }
  if (!read_public_key(settings.pubkey)) return done(core::fail("The update key is not a minisign public key."));
  if (client == nullptr) return done(core::fail(kCannotCheck));

  replace_all(endpoint, "{{target}}", settings.target);
  replace_all(endpoint, "{{arch}}", settings.arch);
  replace_all(endpoint, "{{current_version}}", settings.current_version);
  auto read = [settings, current = *current](const core::Result<core::http::Response>& answer)
      -> core::Result<std::optional<Update>> {
    if (!answer || !answer->complete()) return core::fail(kCannotCheck);
    if (answer->status == 204) return std::optional<Update>();
    if (answer->status < 200 || answer->status > 299) return core::fail(kCannotCheck);
    auto update = read_manifest(answer->body, settings);
    if (!update) return core::fail(kCannotCheck);
    auto offered = context::SemVer::try_parse(update->version);
    if (!offered) return core::fail(kCannotCheck);
    if (offered->compare(current) <= 0) return std::optional<Update>();
    update->current_version = settings.current_version;
    return std::optional<Update>(std::move(*update));
  };
  ask_endpoint(*client, endpoint, settings, [read, done = std::move(done)](
                                                const core::Result<core::http::Response>& answer) { done(read(answer)); });
}

namespace {

// The bundle's download into `bundle`, its callbacks one after the other.
struct BundleDownload {
  Settings settings;
  std::shared_ptr<core::BodyFile> bundle;
  ProgressFn progress;
  std::optional<std::string> refused;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;

  bool head(const core::http::Response& head) {
    total = head.content_length;
    if (total && *total > settings.bundle_limit) {
      refused = kTooLargeBundle;
      return false;
    }
    return head.status >= 200 && head.status <= 299;
  }

  bool body(std::string_view piece) {
    if (received + piece.size() > settings.bundle_limit) {
      refused = kTooLargeBundle;
      return false;
    }
    if (auto stored = bundle->append(piece); !stored) {
      refused = "the download can't be stored: " + stored.error();
      return false;
    }
    received += piece.size();
    progress(received, total);
    return true;
  }

  core::Status outcome(const core::Result<core::http::Response>& answer) const {
    if (!answer) return core::fail(answer.error());
    if (refused) return core::fail(*refused);
    if (answer->status < 200 || answer->status > 299) {
      return core::fail("the download answered with status " + std::to_string(answer->status));
    }
    if (answer->body_error) return core::fail(*answer->body_error);
    return {};
  }
};

// Checks the downloaded bundle's signature and puts it in place of the
// installation.
core::Status install_downloaded(const core::BodyFile& bundle, const Update& update, const Settings& settings,
                                const PublicKey& key, const std::filesystem::path& installed, const StartFn& start) {
  auto mapped = MappedBundle::of(bundle);
  if (!mapped) return core::fail("the download can't be read: " + mapped.error());
  std::string_view bytes = (*mapped)->bytes();
  if (auto verified = verify_signature(bytes, update.signature, key); !verified) return verified;
  return replace_installation(
      installed, settings.executable.filename().string(),
      [bytes](const std::filesystem::path& fresh) { return unpack_bundle(bytes, fresh); }, start);
}

}  // namespace

void download_and_install(const core::http::Client& client, const Update& update, const Settings& settings,
                          ProgressFn progress, StartFn start, std::function<void(core::Status)> done) {
  auto key = read_public_key(settings.pubkey);
  if (!key) return done(core::fail(key.error()));
  auto installed = installation_folder(settings.executable);
  if (!installed) return done(core::fail(installed.error()));

  auto bundle = core::BodyFile::create(installed->parent_path());
  if (!bundle) return done(core::fail("the download can't be stored: " + bundle.error()));
  auto download = std::make_shared<BundleDownload>(BundleDownload{settings, std::move(*bundle), std::move(progress)});
  core::http::Request request = request_for(update.url, settings);
  request.on_head = [download](const core::http::Response& head) { return download->head(head); };
  request.on_body = [download](std::string_view piece) { return download->body(piece); };
  auto then = [download, update, key = *key, installed = *installed, start = std::move(start),
               done = std::move(done)](core::Result<core::http::Response> answer) mutable {
    if (auto fetched = download->outcome(answer); !fetched) return done(fetched);
    // Checking and installing read the whole bundle and wait for the new
    // version to start.
    auto rest = std::make_shared<std::function<void()>>([download, update, key, installed, start, done] {
      done(install_downloaded(*download->bundle, update, download->settings, key, installed, start));
    });
    if (!core::spawn_waiting([rest] { (*rest)(); })) done(core::fail(std::string(core::kCannotStart)));
  };
  client.fetch(std::move(request), std::move(then));
}

namespace {

// The shared client and the base of the application's Remote.
std::pair<const core::http::Client*, std::string> site_of(platform::App& app) {
  auto remote = app.state<remote::Remote>();
  if (!remote) return {nullptr, context::default_remote()};
  return {&remote->client(), remote->base()};
}

}  // namespace

void check(platform::App& app, const Settings& settings, std::function<void(core::Result<core::Json>)> done) {
  auto [client, base] = site_of(app);
  find(client, base, settings, [done = std::move(done)](core::Result<std::optional<Update>> found) {
    if (!found) return done(core::fail(found.error()));
    if (!*found) return done(core::Json(nullptr));
    const Update& update = **found;
    core::Json available = core::Json::object();
    available["version"] = update.version;
    available["currentVersion"] = update.current_version;
    available["notes"] = update.notes ? core::Json(*update.notes) : core::Json(nullptr);
    done(std::move(available));
  });
}

void install(platform::App& app, const Settings& settings,
             std::function<void(std::optional<core::Result<core::Json>>)> done) {
  // One at a time; after one that started its new version, none. The turn is
  // held until the install's outcome is known.
  auto turn = take_install_turn(app);
  if (!turn || app.state<Restarting>()) return done(core::fail(kAlreadyInstalling));
  // The callbacks' copies may outlive the answer on the client's side, so the
  // turn is given back by the answer itself, not by the last copy.
  auto held = std::make_shared<std::shared_ptr<const void>>(std::move(turn));
  done = [held, done = std::move(done)](std::optional<core::Result<core::Json>> outcome) {
    held->reset();
    done(std::move(outcome));
  };
  auto [client, base] = site_of(app);
  find(client, base, settings, [&app, client = client, settings, done = std::move(done)](
                                   core::Result<std::optional<Update>> found) mutable {
    if (!found) return done(core::fail(found.error()));
    if (!*found) return done(core::fail(kUpToDate));
    auto progress = [&app](std::uint64_t received, std::optional<std::uint64_t> total) {
      core::Json payload = core::Json::object();
      payload["received"] = received;
      payload["total"] = total ? core::Json(*total) : core::Json(nullptr);
      app.emit(kProgressEvent, payload);
    };
    // Installations are one at a time (installation.hpp); after one that
    // started its new version, a later one only puts the installation back.
    auto start = [&app, settings](const std::filesystem::path& previous) -> core::Status {
      if (app.state<Restarting>()) return core::fail("Zephrin is already restarting into its new version");
      auto started = app.start_successor();
      if (!started) return core::fail("the new version couldn't be started: " + started.error());
      // At its end this process watches the new version until it has set up.
      app.manage(std::make_shared<Restarting>(
          Restarting{settings.executable.parent_path(), previous, settings.executable.filename().string()}));
      return {};
    };
    download_and_install(*client, **found, settings, progress, start, [&app, done](core::Status installed) {
      if (!installed) return done(core::fail(kNotInstalled + installed.error()));
      // The new version runs and waits for this process to end its work.
      app.exit(0);
      done(std::nullopt);
    });
  });
}

core::Result<core::Json> check(platform::App& app, const Settings& settings) {
  return core::wait_for<core::Result<core::Json>>(
      [&](std::function<void(core::Result<core::Json>)> done) { check(app, settings, std::move(done)); });
}

std::optional<core::Result<core::Json>> install(platform::App& app, const Settings& settings) {
  return core::wait_for<std::optional<core::Result<core::Json>>>(
      [&](std::function<void(std::optional<core::Result<core::Json>>)> done) {
        install(app, settings, std::move(done));
      });
}

void update_check(platform::App& app, const dispatch::Args&, dispatch::Answer answer) {
  check(app, Settings::of_this_build(), std::move(answer));
}

void update_install(platform::App& app, const dispatch::Args&, dispatch::PendingAnswer answer) {
  install(app, Settings::of_this_build(), std::move(answer));
}

}  // namespace updates
