/*
 * Carries out an installation as a chain of callbacks: ask for the newest build, stream its
 * package to disk, compare digests, then unpack on the blocking pool. One shared Installing object
 * carries the state from the response head through the body pieces to the end of the transfer. The
 * outer command layer refuses conflicting requests and keeps the id listed as installing until the
 * chain reports back. Each stage hands its error to the same `done`, so a failure at any stage
 * ends the chain there.
 */
#include "editor/component_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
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
  // Covers the paths that end early. An error from this close is lost, so the successful path
  // calls close() itself.
  ~PackageWriter() { close(); }

  // Must succeed before write() or hex_digest() is called, since both use the digest context set
  // up here. O_TRUNC drops what an earlier download left in the file.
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
    // write may take only part of the piece: if 4096 of 10000 bytes are accepted, the loop goes on
    // with the remaining 5904. A signal before anything was written just repeats the call.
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
    // Cleared before the result is looked at, so that the destructor can't close the same number
    // again after the system has given it to another file.
    fd_ = -1;
    if (closed != 0) return core::fail(std::strerror(errno));
    return {};
  }

  // Finalizes the running digest, so it is called once, after the last write. SHA-256 gives 32
  // bytes, hence 64 lowercase digits.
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

// Runs the unpack on the blocking pool, then `done` with its result there.
// An exception that escapes it is the task's abnormal end: its text comes
// back as `aborted`.
struct UnpackOutcome {
  core::Status status;
  std::optional<std::string> aborted;
};

void unpack_on_blocking_pool(const fs::path& root, const std::string& id, const std::string& version,
                             const fs::path& package, std::function<void(UnpackOutcome)> done) {
  // Shared because both the task and the fallback below need the callback: when the pool doesn't
  // start the task, `done` must still hear of it.
  auto finish = std::make_shared<std::function<void(UnpackOutcome)>>(std::move(done));
  // The paths and texts are captured by value, since the task may outlive the caller's references.
  bool started = core::spawn_blocking([finish, root, id, version, package] {
    UnpackOutcome outcome;
    try {
      outcome = UnpackOutcome{unpack(root, id, version, package), std::nullopt};
    } catch (const std::exception& e) {
      outcome = UnpackOutcome{{}, std::string(e.what())};
    } catch (...) {
      outcome = UnpackOutcome{{}, std::string("the unpacking task failed")};
    }
    (*finish)(std::move(outcome));
  });
  if (!started) (*finish)(UnpackOutcome{{}, std::string(core::kCannotStart)});
}

// One installation from the build's answer to the unpacked package. The
// download's callbacks run one after the other (core::http::Client::fetch).
struct Installing {
  Installing(platform::App& app, std::string id, Clock now, Installed done, Build build)
      : app(app), id(std::move(id)), now(std::move(now)), done(std::move(done)), build(std::move(build)) {}

  // Held by reference, so the application must outlive the transfer and its callbacks.
  platform::App& app;
  std::string id;
  Clock now;
  Installed done;
  Build build;
  fs::path root;
  fs::path package;
  PackageWriter writer;
  std::optional<std::string> failure;  // set by the callbacks; ends the transfer
  // Only for progress events: the build's size at first, then the response's content length if it
  // has one.
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point last_event;

  bool head(const core::http::Response& head) {
    // Refuses the body without setting `failure`; downloaded() then reports the status. Nothing
    // has been created on disk at this point, so an error page never lands in the package file.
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
  }

  bool body(std::string_view piece) {
    if (core::Status written = writer.write(piece); !written) {
      failure = written.error();
      return false;
    }
    received += piece.size();
    auto at = now();
    // Strictly more than the interval: with 150 ms, a piece arriving 150 ms after the last event
    // is silent and one at 151 ms sends an event. Pieces in between still count in `received`.
    if (at - last_event > kProgressEvery) {
      last_event = at;
      emit_progress(app, id, received, total);
    }
    return true;
  }

  // The order of the tests picks the message. `failure` comes before complete(), because a
  // callback that stops the transfer also leaves it incomplete, and the disk's error says more
  // than a hint about the connection.
  void downloaded(const core::Result<core::http::Response>& answer) {
    if (!answer) return done(core::fail(std::string(kCantReach)));
    if (answer->status < 200 || answer->status > 299) {
      return done(core::fail("The site couldn't send it (" + core::http::status_text(answer->status) + ")."));
    }
    if (failure) return done(core::fail(*failure));
    if (!answer->complete()) return done(core::fail("The download stopped. Check your connection and try again."));
    // Closed explicitly so that a write error the system reports only now fails the installation
    // before the package is used.
    if (core::Status closed = writer.close(); !closed) return done(core::fail(closed.error()));

    // An exact text comparison, so the build's sha256 has to be in lowercase hex to match.
    if (writer.hex_digest() != build.sha256) {
      core::remove_quietly(package);
      return done(core::fail("The download was damaged. Try again."));
    }
    // Sends received as the total too, so the last event shows a finished download even if the
    // announced size differed or the interval hadn't passed.
    emit_progress(app, id, received, received);

    unpack_on_blocking_pool(root, id, build.version, package,
                            [package = package, version = build.version, done = done](UnpackOutcome outcome) {
                              if (outcome.aborted) return done(core::fail(*outcome.aborted));
                              // The package is deleted whether the unpack succeeded or returned an
                              // error, as a new attempt downloads it again.
                              core::remove_quietly(package);
                              if (!outcome.status) return done(core::fail(outcome.status.error()));
                              done(version);
                            });
  }
};

void download(const std::shared_ptr<Installing>& installing, const Service& service) {
  std::optional<core::Url> base = core::Url::parse(service.base);
  if (!base) return installing->done(core::fail("invalid base URL: " + service.base));
  // Resolving against the base lets the build name its package by a relative URL as well as a full
  // one.
  std::optional<core::Url> where = base->resolve(installing->build.url);
  if (!where) return installing->done(core::fail("invalid URL: " + installing->build.url));

  installing->root = component_root(installing->app, installing->id);
  installing->package = installing->root / ".download.zip";
  installing->total = installing->build.size;
  installing->last_event = installing->now();
  core::http::Request request = core::http::Request::get(where->to_string());
  request.on_head = [installing](const core::http::Response& head) { return installing->head(head); };
  request.on_body = [installing](std::string_view piece) { return installing->body(piece); };
  // The callbacks hold the installation; the transfer's end lets it go.
  service.client->fetch(std::move(request), [installing](core::Result<core::http::Response> answer) {
    installing->downloaded(answer);
  });
}

}  // namespace

void install(platform::App& app, const Service& service, const std::string& id, Installed done, const Clock& now) {
  // Service, id and clock are copied into the callback, because the caller's Service may be a
  // local that is gone when the answer arrives.
  newest(service, id,
         [&app, service, id, done = std::move(done), now](core::Result<std::optional<Build>> asked) mutable {
           if (!asked) return done(core::fail(std::string(kCantReach)));
           if (!*asked) return done(core::fail("There's no build of it for this computer yet."));
           auto installing = std::make_shared<Installing>(app, id, now, std::move(done), std::move(**asked));
           download(installing, service);
         });
}

void install_command(platform::App& app, const Service& service, const std::string& id, Installed done,
                     const Clock& now) {
  if (id != kKiv) return done(core::fail(unknown_component(id)));
  if (std::optional<std::string> busy = in_use(app)) return done(core::fail(*busy));
  std::shared_ptr<Components> list = app.state<Components>();
  if (!list) return done(core::fail("Components are not available yet."));
  // From here on the id is listed, and `finish` has to run to take it off again. The refusals
  // above return before that and need no cleanup.
  if (!list->begin(id)) return done(core::fail("It's already being installed."));
  // Takes the id off the list before reporting, so a caller that starts another installation from
  // `done` isn't refused.
  auto finish = [list, id, done = std::move(done)](core::Result<std::string> result) {
    list->end(id);
    done(std::move(result));
  };
  try {
    // `finish` is copied, not moved, so the handler below can still use it. Without that handler
    // an exception would leave the id listed and block later installations and removal.
    install(app, service, id, finish, now);
  } catch (const std::exception& e) {
    finish(core::fail(e.what()));
  }
}

core::Result<std::string> install_command(platform::App& app, const Service& service, const std::string& id,
                                          const Clock& now) {
  return core::wait_for<core::Result<std::string>>(
      [&](Installed done) { install_command(app, service, id, std::move(done), now); });
}

void component_install(platform::App& app, const dispatch::Args& args, dispatch::Answer answer) {
  std::string id = args.text("id");
  if (id != kKiv) return answer(core::fail(unknown_component(id)));
  core::Result<Service> service = service_of(app);
  if (!service) return answer(core::fail(service.error()));
  install_command(app, *service, id, [answer = std::move(answer)](core::Result<std::string> version) {
    if (!version) return answer(core::fail(version.error()));
    answer(core::Json(*version));
  });
}

core::Result<core::Json> component_install(platform::App& app, const dispatch::Args& args) {
  return core::wait_for<core::Result<core::Json>>(
      [&](dispatch::Answer done) { component_install(app, args, std::move(done)); });
}

}  // namespace components
