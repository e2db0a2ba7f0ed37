#include "editor/component_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include "core/files.hpp"
#include "core/http_status.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "editor/component_unpack.hpp"

namespace components {
namespace {

namespace fs = std::filesystem;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The package file as it is written: bytes go to disk and into the running
// SHA-256 in one pass.
class PackageWriter {
 public:
  ~PackageWriter() { close(); }

  core::Status open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return core::fail(std::strerror(errno));
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
      return core::fail("SHA-256 is not available");
    }
    return {};
  }

  core::Status write(std::string_view piece) {
    const char* p = piece.data();
    std::size_t left = piece.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::fail(std::strerror(errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    EVP_DigestUpdate(digest_.get(), piece.data(), piece.size());
    return {};
  }

  core::Status close() {
    if (fd_ < 0) return {};
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) return core::fail(std::strerror(errno));
    return {};
  }

  std::string hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), out, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(out), length));
  }

 private:
  int fd_ = -1;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
};

void emit_progress(platform::App& app, const std::string& id, std::uint64_t received, std::uint64_t total) {
  core::Json payload = core::Json::object();
  payload["id"] = id;
  payload["received"] = received;
  payload["total"] = total;
  app.emit(std::string(kProgressEvent), payload);
}

// Runs the unpack on the blocking pool and waits for it. An exception that
// escapes it is the task's abnormal end: its text comes back as `aborted`.
struct UnpackOutcome {
  core::Status status;
  std::optional<std::string> aborted;
};

UnpackOutcome unpack_on_blocking_pool(const fs::path& root, const std::string& id, const std::string& version,
                                      const fs::path& package) {
  auto done = std::make_shared<std::promise<UnpackOutcome>>();
  std::future<UnpackOutcome> outcome = done->get_future();
  bool started = core::spawn_blocking([done, root, id, version, package] {
    try {
      done->set_value(UnpackOutcome{unpack(root, id, version, package), std::nullopt});
    } catch (const std::exception& e) {
      done->set_value(UnpackOutcome{{}, std::string(e.what())});
    } catch (...) {
      done->set_value(UnpackOutcome{{}, std::string("the unpacking task failed")});
    }
  });
  if (!started) return UnpackOutcome{{}, std::string(core::kCannotStart)};
  return outcome.get();
}

}  // namespace

core::Result<std::string> install(platform::App& app, const Service& service, const std::string& id,
                                  const Clock& now) {
  core::Result<std::optional<Build>> asked = newest(service, id);
  if (!asked) return core::fail(std::string(kCantReach));
  if (!*asked) return core::fail("There's no build of it for this computer yet.");
  const Build build = std::move(**asked);

  std::optional<core::Url> base = core::Url::parse(service.base);
  if (!base) return core::fail("invalid base URL: " + service.base);
  std::optional<core::Url> where = base->resolve(build.url);
  if (!where) return core::fail("invalid URL: " + build.url);

  const fs::path root = component_root(app, id);
  const fs::path package = root / ".download.zip";
  PackageWriter writer;
  std::optional<std::string> failure;  // set by the callbacks; ends the transfer
  std::uint64_t total = build.size;
  std::uint64_t received = 0;
  auto last_event = now();

  core::http::Request request = core::http::Request::get(where->to_string());
  request.on_head = [&](const core::http::Response& head) {
    if (head.status < 200 || head.status > 299) return false;
    if (core::Status made = core::create_dirs(root); !made) {
      failure = made.error();
      return false;
    }
    if (core::Status opened = writer.open(package); !opened) {
      failure = opened.error();
      return false;
    }
    if (head.content_length) total = *head.content_length;
    last_event = now();
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (core::Status written = writer.write(piece); !written) {
      failure = written.error();
      return false;
    }
    received += piece.size();
    auto at = now();
    if (at - last_event > kProgressEvery) {
      last_event = at;
      emit_progress(app, id, received, total);
    }
    return true;
  };

  core::Result<core::http::Response> answer = service.client->send(request);
  if (!answer) return core::fail(std::string(kCantReach));
  if (answer->status < 200 || answer->status > 299) {
    return core::fail("The site couldn't send it (" + core::http::status_text(answer->status) + ").");
  }
  if (failure) return core::fail(*failure);
  if (!answer->complete()) return core::fail("The download stopped. Check your connection and try again.");
  if (core::Status closed = writer.close(); !closed) return core::fail(closed.error());

  if (writer.hex_digest() != build.sha256) {
    core::remove_quietly(package);
    return core::fail("The download was damaged. Try again.");
  }
  emit_progress(app, id, received, received);

  UnpackOutcome outcome = unpack_on_blocking_pool(root, id, build.version, package);
  if (outcome.aborted) return core::fail(*outcome.aborted);
  core::remove_quietly(package);
  if (!outcome.status) return core::fail(outcome.status.error());
  return build.version;
}

core::Result<std::string> install_command(platform::App& app, const Service& service, const std::string& id,
                                          const Clock& now) {
  if (id != kKiv) return core::fail(unknown_component(id));
  if (std::optional<std::string> busy = in_use(app)) return core::fail(*busy);
  std::shared_ptr<Components> list = app.state<Components>();
  if (!list) return core::fail("Components are not available yet.");
  if (!list->begin(id)) return core::fail("It's already being installed.");
  core::Result<std::string> result = [&]() -> core::Result<std::string> {
    try {
      return install(app, service, id, now);
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  }();
  list->end(id);
  return result;
}

core::Result<core::Json> component_install(platform::App& app, const dispatch::Args& args) {
  std::string id = args.text("id");
  if (id != kKiv) return core::fail(unknown_component(id));
  core::Result<Service> service = service_of(app);
  if (!service) return core::fail(service.error());
  core::Result<std::string> version = install_command(app, *service, id);
  if (!version) return core::fail(version.error());
  return core::Json(*version);
}

}  // namespace components
