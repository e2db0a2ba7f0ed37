/*
 * Carries one queued request from download to staged game. `run` first tries to assemble the
 * version from files already on this computer; otherwise it fetches the whole package into a
 * partial file, checks its size and digest, and unpacks it. `fetch` repeats `fetch_once` with
 * growing waits, and the partial file and its etag stay on disk between attempts so that a later
 * one can resume. The cancel flag is shared by these steps, and changes of state go to the queue
 * through callbacks.
 */
#include "library/downloads/worker.hpp"

#include "library/downloads/trailing_sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/http_status.hpp"
#include "core/page_buffer.hpp"
#include "core/runtime.hpp"
#include "core/system_text.hpp"
#include "core/url.hpp"
#include "library/assemble.hpp"
#include "library/games.hpp"
#include "library/names.hpp"
#include "library/played.hpp"
#include "library/unpack.hpp"
#include "platform/app.hpp"
#include "remote/remote.hpp"

namespace downloads {
namespace {

using Clock = std::chrono::steady_clock;

// The first damaged copy yields this text too, but `run` discards that copy and fetches again, so
// the text ends a job only after the second.
constexpr const char* kDamaged = "The download was damaged twice. Check your connection and try again.";
constexpr std::chrono::milliseconds kProgressEvery{150};
constexpr std::size_t kFileHashBlock = 1 << 20;


using core::Fd;

// Runs `work` on the blocking pool and waits for it: its result, or the
// runtime's text when the task could not start or ended with an exception.
template <class F>
auto on_blocking_pool(F work) -> core::Result<decltype(work())> {
  using R = decltype(work());
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  bool started = core::spawn_blocking([done, work = std::move(work)]() mutable {
    try {
      done->set_value(work());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!started) return core::fail(std::string(core::kCannotStart));
  try {
    // Blocks until the work has returned or thrown, which is why callers can pass lambdas that
    // capture their locals by reference. An exception from the work is rethrown here and turned
    // into an error.
    return result.get();
  } catch (const std::exception& e) {
    return core::fail(e.what());
  } catch (...) {
    return core::fail("the background task ended abnormally");
  }
}

// The same for work that answers a result of its own: the runtime's text
// and the work's own error are alike to the caller.
template <class F>
auto on_blocking_pool_flat(F work) -> decltype(work()) {
  auto ran = on_blocking_pool(std::move(work));
  if (!ran) return core::fail(ran.error());
  return std::move(*ran);
}

// A digest worked out on the blocking pool, or the end of the attempt when
// the task could not run there: the partial file is whole, and neither
// deleted nor fetched again for it.
Attempt hashed_on_blocking_pool(const std::function<Digest()>& hash) {
  auto ran = on_blocking_pool(hash);
  if (!ran) return {Attempt::Kind::Failed, ran.error(), std::string(), true};
  return {Attempt::Kind::Done, {}, std::move(*ran)};
}

// An etag worth keeping: visible ASCII, spaces and tabs only.
bool plain_etag(const std::string& v) {
  // The tag is sent back later in an if-range header, where line breaks and other control
  // characters have no place.
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A missing or unreadable file counts as 0 bytes, which fetch_once takes as nothing to resume.
std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

// Only the version is percent-encoded; the id goes in as it stands and must already fit into a URL
// path.
std::string files_base_url(const std::string& base, const std::string& id, const std::string& version) {
  return base + "/api/hosted-files/" + id + "/" + core::percent_encode_all(version);
}

std::string package_url(const std::string& base, const std::string& id, const std::string& version) {
  return base + "/api/hosted-package/" + id + "/" + core::percent_encode_all(version);
}

// Makes one request and sorts its outcome: Retry for trouble that may pass, Failed for what ends
// the job, Done when the bytes are in, even if their digest is an error. The two callbacks run
// during client.send and leave their findings in the locals below.
Attempt fetch_once(const core::http::Client& client, const Transfer& t, const CancelFlag& cancel,
                   const ProgressFn& progress) {
  using K = Attempt::Kind;
  std::uint64_t existing = file_length(t.part);
  std::optional<std::string> etag;
  if (auto text = core::read_file(t.meta)) etag = meta_etag(*text);
  // A file of the full expected size needs no request, for instance after an earlier run that kept
  // its partial file. Without an expected size this can't be known, and the server is asked.
  if (existing > 0 && t.expected && *t.expected == existing) {
    if (!t.hashed) return {K::Done, {}};
    // A read error fails the check, like a wrong digest.
    return hashed_on_blocking_pool([&t] { return t.hash_whole ? t.hash_whole(t.part) : sha256_file(t.part); });
  }

  core::http::Request req = core::http::Request::get(t.url);
  // With 5000 bytes on disk this asks for "bytes=5000-", the rest from offset 5000. If-Range makes
  // the server send that rest only while the etag still matches, and the whole file otherwise, so
  // two versions aren't joined. Without a stored etag the download starts over.
  if (existing > 0 && etag) {
    req.headers.emplace_back("range", "bytes=" + std::to_string(existing) + "-");
    req.headers.emplace_back("if-range", *etag);
  }
  req.stopped = [&cancel] { return cancel->load(); };

  Fd out;
  std::unique_ptr<TrailingSha256> hash;
  std::optional<Attempt> ended;  // set when we stopped the body ourselves
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  Clock::time_point last;
  req.on_head = [&](const core::http::Response& head) {
    // Stops before the etag record or the partial file is touched, so an error page can't replace
    // good bytes. The status is dealt with after send returns.
    if (head.status < 200 || head.status > 299) return false;
    std::optional<std::string> tag = head.header("etag");
    if (tag && !plain_etag(*tag)) tag.reset();
    (void)core::write_atomic(t.meta, meta_text(tag));
    // A 206 answer's length covers only the rest: 5000 bytes on disk and a content length of 3000
    // make a total of 8000. Any other success sends the file from its start, so the count begins
    // at 0 and the open below truncates.
    std::uint64_t start = head.status == 206 ? existing : 0;
    total = head.content_length ? std::optional<std::uint64_t>(start + *head.content_length) : t.expected;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (head.status == 206 ? O_APPEND : O_TRUNC);
    out.fd = ::open(t.part.c_str(), flags, 0666);
    if (out.fd < 0) {
      ended = Attempt{K::Failed, core::system_text(errno)};
      return false;
    }
    if (t.hashed) {
      // Must follow the open above: the hasher takes the file's present length as written, which
      // is then the resumed prefix, or 0 after truncation.
      auto started = TrailingSha256::start(t.part);
      if (!started) {
        ended = Attempt{K::Failed, started.error()};
        return false;
      }
      hash = std::move(*started);
    }
    received = start;
    progress(received, total);
    last = Clock::now();
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (cancel->load()) {
      ended = Attempt{K::Cancelled, {}};
      return false;
    }
    // std::min keeps the subtraction from wrapping when a resumed file is already longer than
    // expected. With 100 expected and 90 received, a piece of 10 fits and one of 20 doesn't.
    if (t.expected && piece.size() > *t.expected - std::min(received, *t.expected)) {
      // More than the package holds: damaged, whatever else would come.
      ended = Attempt{K::Done, {}, core::fail(kDamaged)};
      return false;
    }
    const char* p = piece.data();
    std::size_t left = piece.size();
    // write may take only part of the piece, so the loop goes on from where it stopped.
    while (left > 0) {
      ssize_t n = ::write(out.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ended = Attempt{K::Failed, "This computer couldn't save the download: " + core::system_text(errno)};
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    received += piece.size();
    // Reported only after the write, because the hasher reads these bytes back from the file.
    if (hash) hash->written(received);
    auto now = Clock::now();
    if (now - last > kProgressEvery) {
      progress(received, total);
      last = now;
    }
    return true;
  };

  auto answer = client.send(req);
  // A cancel during the request can surface here or as a body error below; both are told apart
  // from network trouble by their text, so neither is retried.
  if (!answer) {
    if (answer.error() == core::http::kCancelled) return {K::Cancelled, {}};
    return {K::Retry, answer.error()};
  }
  int status = answer->status;
  if ((status >= 500 && status <= 599) || status == 429) return {K::Retry, core::http::status_text(status)};
  // The requested range lies outside the file the server has. With the partial file gone, the next
  // attempt finds 0 bytes and sends no range.
  if (status == 416) {
    std::error_code ec;
    fs::remove(t.part, ec);
    return {K::Retry, core::http::status_text(status)};
  }
  if (status < 200 || status > 299) {
    return {K::Failed, "The site couldn't send this game (" + core::http::status_text(status) + ")."};
  }
  // A reason set by our own callbacks goes ahead of what the client noted about the body.
  if (ended) return *ended;
  if (answer->body_error) {
    if (*answer->body_error == core::http::kCancelled) return {K::Cancelled, {}};
    return {K::Retry, *answer->body_error};
  }
  // Progress is throttled while the body arrives, so the last count is sent here.
  progress(received, total);
  // The bytes so far stay on disk for the next attempt to resume. An unknown total can't reveal a
  // short answer.
  if (total && received < *total) return {K::Retry, "the answer ended early"};
  if (!hash) return {K::Done, {}};
  // The rest of the file is hashed on the blocking pool; a read error fails
  // the check, like a wrong digest.
  return hashed_on_blocking_pool([&hash, received] { return hash->finish(received); });
}

// Retries have no limit: the loop ends when an attempt is done or fails for good, or on cancel.
// The returned digest may itself be an error, which verify_hashed handles.
core::Result<Digest> fetch(const core::http::Client& client, const Transfer& t, const CancelFlag& cancel,
                           const Wake& wake, const Pacing& pacing, const ProgressFn& progress,
                           const std::function<void(const Change&)>& report) {
  static constexpr int kWaits[] = {2, 5, 15, 60};
  std::size_t retries = 0;
  for (;;) {
    if (cancel->load()) return core::fail("cancelled");
    Attempt a = fetch_once(client, t, cancel, progress);
    switch (a.kind) {
      case Attempt::Kind::Done: return std::move(a.sha256);
      case Attempt::Kind::Cancelled: return core::fail("cancelled");
      case Attempt::Kind::Failed:
        // Has to be reported separately, since the returned error carries only the text.
        if (a.keep_partial) report(Change::keep_partial());
        return core::fail(a.text);
      case Attempt::Kind::Retry: break;
    }
    report(Change::waiting());
    // The index stops at 3, so the waits are 2, 5, 15 and then 60 seconds for each later retry,
    // before pacing is applied. The cancel flag is read again right after the wait.
    int seconds = kWaits[std::min<std::size_t>(retries, 3)];
    wake->wait_for(pacing.of(std::chrono::seconds(seconds)));
    ++retries;
    report(Change::downloading());
  }
}

namespace {

// The SHA-256 of what is left to read of `fd`, read in 1 MiB blocks, as
// lower-case hex. OpenSSL's digest uses the processor's SHA instructions.
core::Result<std::string> sha256_of(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return core::fail(core::system_text(ENOMEM));
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  core::PageBuffer buf(kFileHashBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::system_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.bytes(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_of(digest, len);
}

}  // namespace

core::Result<std::string> sha256_file(const fs::path& file) {
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return core::fail(core::system_text(errno));
  return sha256_of(in.fd);
}

namespace {

// hex_of writes lower-case digits, so the source's hash is lowered first: "AB12" is compared as
// "ab12".
core::Status same_hash(const std::string& sha256, const Source& source) {
  std::string want = source.sha256;
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  if (sha256 != want) return core::fail(kDamaged);
  return {};
}

}  // namespace

// The size is compared before the digest is looked at, so a file of the wrong length counts as
// damaged even when hashing failed too. Without a source there is nothing to compare and the file
// passes.
core::Status verify_hashed(const fs::path& file, const Digest& sha256, const std::optional<Source>& source) {
  if (!source) return {};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return core::fail(core::system_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != source->size) return core::fail(kDamaged);
  if (!sha256) return core::fail(sha256.error());
  return same_hash(*sha256, *source);
}

// Notes are optional: an entry that fails at some step is skipped and doesn't stop the install.
// The result lists only the labels whose file was written.
std::vector<std::string> keep_notes(const core::http::Client& client, const std::string& base,
                                    const fs::path& games_root, const Saved& saved) {
  fs::path folder = games_root / saved.id / saved.version / ".notes";
  std::string prefix = "/api/hosted-notes/" + saved.id + "/";
  std::vector<std::string> labels;
  for (const auto& [label, path] : saved.notes) {
    // The label names a file: a request re-read from .downloads.json gets
    // the same checks as a page's.
    if (!valid_notes_label(label) || path.compare(0, prefix.size(), prefix) != 0 ||
        path.find("..") != std::string::npos) {
      continue;
    }
    auto answer = client.send(core::http::Request::get(base + path));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body_error) continue;
    // Parsing without exceptions marks bad text as discarded. The parsed value only serves to
    // check for a non-empty `releases` list; the answer's own text is what gets saved.
    core::Json reply = core::Json::parse(answer->body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) continue;
    auto releases = reply.find("releases");
    if (releases == reply.end() || !releases->is_array() || releases->empty()) continue;
    if (!core::create_dirs(folder)) continue;
    if (!core::write_atomic(folder / ((label.empty() ? std::string("default") : label) + ".json"), answer->body)) {
      continue;
    }
    labels.push_back(label);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

namespace {

// Both ways of getting a game end here. The notes come first because the staged record carries
// their labels, and the played copy is forgotten only once staging has succeeded, so a failure
// leaves it in place.
Outcome finish_install(platform::App& app, const Saved& saved, games::Installed installed) {
  auto remote = app.state<remote::Remote>();
  auto games = app.state<games::Games>();
  auto queue = app.state<Downloads>();
  if (remote && queue) installed.notes = keep_notes(remote->client(), remote->base(), queue->root(), saved);
  else installed.notes.clear();
  if (!games) return core::fail("The game registry isn't ready.");
  if (auto staged = games->stage(installed); !staged) return core::fail(staged.error());
  if (auto kept = app.state<played::Played>()) kept->forget(saved.id);
  return installed;
}

}  // namespace

Outcome run(platform::App& app, const Saved& saved, CancelFlag cancel, Wake wake) {
  auto remote = app.state<remote::Remote>();
  auto games = app.state<games::Games>();
  auto queue = app.state<Downloads>();
  if (!remote || !games || !queue) return core::fail("The download queue isn't ready.");
  const fs::path root = queue->root();
  const std::string& id = saved.id;
  const std::string& version = saved.version;
  const Pacing pacing = queue->pacing;

  // 1. From this computer, when the page named the package and some of the
  // game is here already.
  std::optional<fs::path> installed_dir = games->installed_dir(id);
  auto kept = app.state<played::Played>();
  std::optional<fs::path> played_dir = kept ? kept->version_dir(id, version) : std::nullopt;
  // Assembly needs the package's URL and size from the source, so a request without one goes
  // straight to the whole package.
  if (saved.source && (installed_dir || (kept && kept->has(id, version))) && played_dir) {
    played::AssembleArgs args;
    args.played_folder = *played_dir;
    args.installed_folder = installed_dir;
    args.games_root = root;
    args.id = id;
    args.version = version;
    args.package_url = saved.source->url;
    args.package_size = saved.source->size;
    args.files_base = files_base_url(remote->base(), id, version);
    args.fetching.client = &remote->client();
    args.fetching.cancel = cancel;
    args.fetching.sleep = [pacing](std::chrono::seconds s) { std::this_thread::sleep_for(pacing.of(s)); };
    args.progress = [&app, id](std::uint64_t received, std::uint64_t total) {
      set(app, id, Change::assembly(received, total));
    };
    auto ran = on_blocking_pool([&args] { return played::assemble(args); });
    // Two failures are kept apart: a task that couldn't run or threw ends the job, while an
    // assembly that reports an error falls through to the full download.
    if (!ran) return core::fail(ran.error());
    auto& built = *ran;
    if (built) return finish_install(app, saved, std::move(*built));
    // Without this test a cancelled assembly would look like a failed one and go on to step 2.
    if (built.error() == "cancelled") return core::fail("cancelled");
    std::cerr << "Couldn't build " << id << " " << version << " from what's on this computer, downloading it whole: "
              << built.error() << std::endl;
    set(app, id, Change::reset());
  }

  // 2. The whole package.
  fs::path folder = root / id / ".download";
  if (auto made = core::create_dirs(folder); !made) return core::fail(made.error());
  Transfer transfer;
  transfer.url = saved.source ? saved.source->url : package_url(remote->base(), id, version);
  // Named after the version, so a later run for the same version finds the partial file and its
  // etag again.
  transfer.part = folder / (version + ".part");
  transfer.meta = folder / (version + ".json");
  if (saved.source) transfer.expected = saved.source->size;
  transfer.hashed = saved.source.has_value();
  transfer.hash_whole = queue->hash_whole;
  ProgressFn progress = [&app, id](std::uint64_t received, std::optional<std::uint64_t> total) {
    set(app, id, Change::progress(received, total));
  };
  auto report = [&app, id](const Change& c) { set(app, id, c); };

  // Allows one fresh copy after a failed check, apart from the network retries inside `fetch`.
  bool retried = false;
  for (;;) {
    auto digest = fetch(remote->client(), transfer, cancel, wake, pacing, progress, report);
    if (!digest) return core::fail(digest.error());
    set(app, id, Change::verifying());
    auto checked = verify_hashed(transfer.part, *digest, saved.source);
    if (checked) break;
    if (retried) return core::fail(checked.error());
    retried = true;
    std::error_code ec;
    // Left in place, a full-sized bad file would be taken as complete by the next fetch_once and
    // only hashed again.
    fs::remove(transfer.part, ec);
    fs::remove(transfer.meta, ec);
  }

  // The last look at the cancel flag here; from this point the install runs through.
  if (cancel->load()) return core::fail("cancelled");
  set(app, id, Change::installing());
  auto unpacked = on_blocking_pool_flat([&] { return games::unpack(root, id, version, transfer.part); });
  // The package stays on disk after a failed unpack, so a later run that knows its size can use it
  // without a new request.
  if (!unpacked) return core::fail(unpacked.error());
  std::error_code ec;
  fs::remove(transfer.part, ec);
  fs::remove(transfer.meta, ec);
  return finish_install(app, saved, std::move(*unpacked));
}

}  // namespace downloads
