#include "library/assemble.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/archive_entries.hpp"
#include "core/crc32.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/http_status.hpp"
#include "core/page_buffer.hpp"
#include "core/paths.hpp"
#include "core/system_text.hpp"
#include "core/url.hpp"
#include "core/zip_reader.hpp"
#include "library/package.hpp"
#include "library/unpack.hpp"

namespace played {
namespace {

constexpr int kAttempts = 4;
constexpr std::size_t kCheckBlock = 1 << 20;

constexpr const char* kInvalid = "The package isn't a valid zip.";
constexpr const char* kNoRange = "The downloads server didn't answer a range.";
constexpr const char* kTooLittle = "Too little of this version is on this computer.";


// One failed attempt: retried, or the end.
struct Retry {
  bool final;
  std::string text;
};

// A status from 400 to 599 as an attempt's failure.
Retry status_failure(int status) {
  if (status >= 500 && status <= 599) return {false, "The site answered " + core::http::status_text(status) + "."};
  return {true, "The site answered " + core::http::status_text(status) + "."};
}

// "bytes S-E/L" (L may be "*"): S and E, or none when it is not that form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || ::strncasecmp(value.data(), kUnit.data(), kUnit.size()) != 0) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::size_t dash = value.find('-'), slash = value.find('/');
  if (dash == value.npos || slash == value.npos || slash < dash) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  auto first = number(value.substr(0, dash)), last = number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last) return std::nullopt;
  return std::make_pair(*first, *last);
}

// True when a head answers the range [start, end): status 206, a length (when
// declared) of end - start and a Content-Range (when sent) naming that range.
bool is_range(const core::http::Response& head, std::uint64_t start, std::uint64_t end) {
  if (head.status != 206) return false;
  if (head.content_length && *head.content_length != end - start) return false;
  if (auto value = head.header("Content-Range")) {
    auto range = content_range(*value);
    if (!range || range->first != start || range->second != end - 1) return false;
  }
  return true;
}

void pause(const Fetching& f, int seconds) {
  if (f.sleep) {
    f.sleep(std::chrono::seconds(seconds));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

// Runs `attempt` up to four times with sleeps of 1, 2 and 3 seconds.
template <class T, class Attempt>
core::Result<T> with_retries(const Fetching& f, Attempt attempt) {
  std::string last;
  for (int n = 1; n <= kAttempts; ++n) {
    std::variant<T, Retry> r = attempt();
    if (r.index() == 0) return std::get<0>(std::move(r));
    Retry& failure = std::get<1>(r);
    if (failure.final) return core::fail(failure.text);
    last = failure.text;
    if (n == kAttempts) break;
    pause(f, n);
    if (f.cancelled()) return core::fail("cancelled");
  }
  return core::fail(last);
}

// A file descriptor closed on every way out.
using core::Fd;

// Removes whatever file `to` names, so that what comes next makes a new one:
// a file there may be a link to a file of the installed version, which is
// never written into.
core::Status unlink_target(const fs::path& to) {
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return core::fail(core::system_text(errno));
  return {};
}

// Copies the open regular file `from` to a new file `to`, which gets its
// permission bits.
core::Status copy_new(int from, const fs::path& to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return core::fail(core::system_text(errno));
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) return core::fail(core::system_text(errno));
  off_t at = 0;
  while (at < st.st_size) {
    ssize_t n = ::sendfile(out.fd, from, &at, static_cast<std::size_t>(st.st_size - at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::system_text(errno));
    if (n == 0) break;
  }
  return {};
}

core::Status make_parent(const fs::path& to) {
  if (!to.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return core::fail(ec.message());
  return {};
}

// One entry as the plan sees it: its name without trailing '/' (empty when
// the entry is never extracted), and for a file the local copies it may
// come from and the played copy's name in the played folder.
struct Local {
  std::string name;
  std::optional<fs::path> played, installed;
  std::string served;
};

// While one entry's copies are checked, the disk already reads those of the
// next entries (up to kAheadFiles files or kAheadBytes bytes ahead): several
// files are read at once instead of one after the other, which is what a
// disk, and files that are not in the page cache, need to be read fast.
class Readahead {
 public:
  Readahead(const std::vector<Entry>& entries, const std::vector<Local>& locals)
      : entries_(entries), locals_(locals) {}

  // Entry `k`'s copies are about to be checked.
  void checking(std::size_t k) {
    for (; passed_ <= k; ++passed_) {
      if (passed_ < next_) ahead_ -= wanted(passed_);
    }
    next_ = std::max(next_, k + 1);
    while (next_ < entries_.size() && next_ - k <= kAheadFiles && ahead_ < kAheadBytes) {
      hint(next_);
      ahead_ += wanted(next_);
      ++next_;
    }
  }

 private:
  std::uint64_t wanted(std::size_t k) const {
    return locals_[k].played || locals_[k].installed ? std::min(entries_[k].size, kAheadBytes) : 0;
  }
  // The copy that will be checked first, when it exists.
  void hint(std::size_t k) const {
    for (const auto* path : {&locals_[k].played, &locals_[k].installed}) {
      if (!*path) continue;
      Fd f{::open((*path)->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
      if (f.fd < 0) continue;
      ::posix_fadvise(f.fd, 0, static_cast<off_t>(wanted(k)), POSIX_FADV_WILLNEED);
      return;
    }
  }

  static constexpr std::size_t kAheadFiles = 32;
  static constexpr std::uint64_t kAheadBytes = 64 << 20;
  const std::vector<Entry>& entries_;
  const std::vector<Local>& locals_;
  std::size_t next_ = 0;    // the first entry not hinted yet
  std::size_t passed_ = 0;  // entries before this one were checked
  std::uint64_t ahead_ = 0;  // bytes hinted beyond the entry being checked
};

// The file a name stands for inside the version folder: its segments less
// the empty and "." ones ("dist/./a.bin" and "dist//a.bin" are dist/a.bin).
std::string same_file(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == name.npos) slash = name.size();
    std::string_view seg = name.substr(start, slash - start);
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = slash + 1;
  }
  return out;
}

// Files with no copy here, fetched on a thread of their own while the
// copies of the others are checked. The thread owns what it uses, and the
// object stops it and waits for it when it ends, on every way out.
class EarlyFetch {
 public:
  struct File {
    std::size_t index;  // in the directory
    std::string url;
    fs::path target;
    Entry entry;
  };
  EarlyFetch(const Fetching& fetching, std::vector<File> files, std::size_t entries)
      : s_(std::make_shared<State>(fetching, std::move(files), entries)) {}
  ~EarlyFetch() { stop(); }
  EarlyFetch(const EarlyFetch&) = delete;
  EarlyFetch& operator=(const EarlyFetch&) = delete;

  bool started() const { return running_.valid(); }
  // Without a thread to spare, the files are fetched in turn with the others.
  void start() {
    try {
      running_ = std::async(std::launch::async, [s = s_] { s->run(); });
    } catch (const std::system_error&) {
    }
  }
  // Ends the fetching after the file it is on, and waits for that.
  void stop() {
    s_->stop = true;
    wait();
  }
  void wait() {
    if (running_.valid()) running_.wait();
  }
  // After wait(): how the fetch of the entry at `index` ended, or none when
  // it was not fetched here.
  const std::optional<core::Status>& result(std::size_t index) const { return s_->done[index]; }

 private:
  struct State {
    State(const Fetching& f, std::vector<File> files, std::size_t entries)
        : fetching(f), files(std::move(files)), done(entries) {}
    void run() {
      for (const File& file : files) {
        if (stop) return;
        done[file.index] = fetch_file(fetching, file.url, file.target, file.entry);
        if (!*done[file.index]) return;
      }
    }
    Fetching fetching;
    std::vector<File> files;
    std::atomic<bool> stop{false};
    std::vector<std::optional<core::Status>> done;
  };
  std::shared_ptr<State> s_;
  std::future<void> running_;
};

}  // namespace

std::string encode_segments(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    out += core::percent_encode_all(name.substr(start, slash == name.npos ? name.npos : slash - start));
    if (slash == name.npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> served_name(std::string_view name) {
  if (name.empty() || !core::plain_relative(name)) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (seg.empty() || seg.front() == '.') return std::nullopt;
    if (slash == name.npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

core::Result<std::vector<std::string>> places(const std::vector<Entry>& all) {
  std::vector<std::string> out(all.size());
  std::unordered_map<std::string, std::size_t> last;  // a file → its last entry
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string& name = all[k].name;
    if (!core::safe_entry_name(name)) continue;
    std::string trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    bool folder = trimmed.size() != name.size();
    // A file whose last segment is "." can be made by neither.
    bool dot = !folder && (trimmed == "." || trimmed.ends_with("/."));
    if (trimmed.empty() || !core::plain_relative(trimmed) || dot) {
      return core::fail(name + " can only be unpacked from the whole package.");
    }
    out[k] = trimmed;
    if (!folder && name != games::kManifestName) last[same_file(trimmed)] = k;
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string& name = all[k].name;
    if (out[k].empty() || name.back() == '/' || name == games::kManifestName) continue;
    if (last.at(same_file(out[k])) != k) out[k].clear();
  }
  return out;
}

int open_plain(const fs::path& folder, std::string_view name) {
  Fd dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return -1;
  const std::string file = same_file(name);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = file.find('/', start);
    std::string segment = file.substr(start, slash == file.npos ? file.npos : slash - start);
    if (segment == "..") {
      errno = EINVAL;
      return -1;
    }
    // Not blocking: opening a FIFO would wait for a writer.
    if (slash == file.npos) return ::openat(dir.fd, segment.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    Fd next{::openat(dir.fd, segment.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) return -1;
    std::swap(dir.fd, next.fd);
    start = slash + 1;
  }
}

bool matches(int fd, std::uint64_t size, std::uint32_t crc) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A smaller file is read whole, and its end seen, with a buffer of its size.
  core::PageBuffer buf(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, kCheckBlock)));
  std::uint32_t c = 0;
  std::uint64_t seen = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    c = core::crc32(c, buf.bytes(), static_cast<std::size_t>(n));
    seen += static_cast<std::uint64_t>(n);
  }
  return seen == size && c == crc;
}

core::Result<Shared> share(int fd, const fs::path& to) {
  if (auto made = make_parent(to); !made) return core::fail(made.error());
  if (auto gone = unlink_target(to); !gone) return core::fail(gone.error());
  // The open file itself, whatever its name leads to by now. (A link from
  // the descriptor alone, AT_EMPTY_PATH, needs a privilege on the kernels
  // many users run; its name in /proc needs none.)
  const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return Shared::Linked;
  if (auto copied = copy_new(fd, to); !copied) return core::fail(copied.error());
  return Shared::Copied;
}

core::Result<std::string> fetch_range(const Fetching& f, const std::string& url, std::uint64_t start,
                                      std::uint64_t end) {
  if (f.cancelled()) return core::fail("cancelled");
  const std::uint64_t want = end - start;
  return with_retries<std::string>(f, [&]() -> std::variant<std::string, Retry> {
    core::http::Request req = core::http::Request::get(url);
    req.headers.emplace_back("range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
    req.stopped = [&f] { return f.cancelled(); };
    // Decided on the head: an answer that is not this range is not read,
    // and no more than the range is ever kept.
    std::string bytes;
    bool not_the_range = false;
    req.on_head = [&](const core::http::Response& head) {
      if (head.status >= 400 && head.status <= 599) return false;
      if (!is_range(head, start, end)) {
        not_the_range = true;
        return false;
      }
      if (head.content_length) bytes.reserve(want);
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      if (piece.size() > want - bytes.size()) {
        not_the_range = true;
        return false;
      }
      bytes.append(piece);
      return true;
    };
    auto answer = f.client->send(req);
    if (!answer) {
      if (answer.error() == core::http::kCancelled) return Retry{true, "cancelled"};
      return Retry{false, answer.error()};
    }
    if (answer->status >= 400 && answer->status <= 599) return status_failure(answer->status);
    if (not_the_range) return Retry{true, kNoRange};
    if (answer->body_error) {
      if (*answer->body_error == core::http::kCancelled) return Retry{true, "cancelled"};
      return Retry{false, *answer->body_error};
    }
    if (bytes.size() != want) return Retry{true, kNoRange};
    return bytes;
  });
}

core::Status fetch_file(const Fetching& f, const std::string& url, const fs::path& target, const Entry& entry) {
  if (auto made = make_parent(target); !made) return made;
  if (f.cancelled()) return core::fail("cancelled");
  auto r = with_retries<bool>(f, [&]() -> std::variant<bool, Retry> {
    Fd out;
    std::optional<Retry> stop;  // why the body was refused
    std::uint64_t count = 0;
    std::uint32_t crc = 0;
    core::http::Request req = core::http::Request::get(url);
    req.stopped = [&f] { return f.cancelled(); };
    req.on_head = [&](const core::http::Response& head) {
      if (head.status >= 400 && head.status <= 599) return false;
      // A new file, never the one the target may name now: that may be
      // shared with the installed version.
      if (auto gone = unlink_target(target); !gone) {
        stop = Retry{true, gone.error()};
        return false;
      }
      out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (out.fd < 0) {
        stop = Retry{true, core::system_text(errno)};
        return false;
      }
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      if (f.cancelled()) {
        stop = Retry{true, "cancelled"};
        return false;
      }
      if (piece.size() > entry.size - count) {
        stop = Retry{true, entry.name + " isn't the file the package lists."};
        return false;
      }
      const char* p = piece.data();
      std::size_t left = piece.size();
      while (left > 0) {
        ssize_t n = ::write(out.fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          stop = Retry{true, "This computer couldn't save the download: " + core::system_text(errno)};
          return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      crc = core::crc32(crc, piece.data(), piece.size());
      count += piece.size();
      return true;
    };
    auto answer = f.client->send(req);
    if (!answer) {
      if (answer.error() == core::http::kCancelled) return Retry{true, "cancelled"};
      return Retry{false, answer.error()};
    }
    if (answer->status >= 400 && answer->status <= 599) return status_failure(answer->status);
    if (stop) return *stop;
    if (answer->body_error) {
      if (*answer->body_error == core::http::kCancelled) return Retry{true, "cancelled"};
      return Retry{false, *answer->body_error};
    }
    if (count != entry.size || crc != entry.crc32) {
      return Retry{true, entry.name + " isn't the file the package lists."};
    }
    return true;
  });
  if (!r) return core::fail(r.error());
  return {};
}

core::Result<std::vector<Entry>> entries(const Fetching& f, const std::string& url, std::uint64_t size) {
  return entries([&](std::uint64_t start, std::uint64_t end) { return fetch_range(f, url, start, end); }, size);
}

core::Result<std::vector<Entry>> entries(const ReadRange& read, std::uint64_t size) {
  auto archive = core::zip::Archive::from_ranges(size, read);
  if (!archive) {
    // A range that could not be read says why; anything else is the package.
    if (archive.failure().kind == core::zip::Failure::Kind::system) return core::fail(archive.failure().text);
    return core::fail(kInvalid);
  }
  std::vector<Entry> out;
  out.reserve(archive->entries().size());
  for (const core::zip::Entry& e : archive->entries()) out.push_back(Entry{e.name, e.size, e.crc32});
  return out;
}

core::Result<games::Installed> assemble(const AssembleArgs& a) {
  const Fetching& f = a.fetching;
  auto listed = entries(f, a.package_url, a.package_size);
  if (!listed) return core::fail(listed.error());
  const std::vector<Entry>& all = *listed;
  // The last entry of that name, the one unpacking reads.
  const Entry* manifest = nullptr;
  for (const Entry& e : all) {
    if (e.name == games::kManifestName) manifest = &e;
  }
  if (!manifest) return core::fail("The package has no zephub.manifest.json.");
  // Unpacking reads no manifest over the reader's text limit; neither is one
  // fetched here.
  if (manifest->size > core::zip::kMostTextBytes) {
    return core::fail("The package's manifest can't be read: " + core::zip::larger_than_text(games::kManifestName));
  }
  auto placed = places(all);
  if (!placed) return core::fail(placed.error());
  std::vector<Local> locals(all.size());
  for (std::size_t k = 0; k < all.size(); ++k) locals[k].name = std::move((*placed)[k]);

  auto staged = games::staging(a.games_root, a.id);
  if (!staged) return core::fail(staged.error());
  const fs::path staging = *staged;
  // Files with no copy on this computer are fetched while the last copies
  // of the others are checked, once those checked already hold enough of
  // the version that no check can make the assembly fail for too little;
  // the fetching ends before anything is removed.
  std::optional<EarlyFetch> early;
  auto failed = [&](std::string text) -> core::Result<games::Installed> {
    if (early) early->stop();
    core::remove_quietly(staging);
    return core::fail(std::move(text));
  };

  fs::path manifest_file = staging / games::kManifestName;
  if (auto got = fetch_file(f, a.files_base + "/" + encode_segments(games::kManifestName), manifest_file, *manifest);
      !got) {
    return failed(got.error());
  }
  errno = 0;
  auto manifest_text = core::read_file(manifest_file);
  if (!manifest_text) return failed(core::system_text(errno != 0 ? errno : EIO));
  auto package = games::Package::parse(*manifest_text, a.id, a.version);
  if (!package) return failed(package.error());

  // A file with a copy here is in the staging folder once it is checked:
  // its target is a new name of the very file that was read (or a copy of
  // it), whatever the copy's name leads to afterwards.
  enum class Origin { Played, Installed, Fetch, FetchedEarly };
  struct Item {
    const Entry* entry;
    fs::path target;
    Origin origin;
    std::size_t index = 0;  // in the directory
    // Whether the target is a new name of the copy (not a copy of its
    // bytes), and which file that is.
    bool linked = false;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Puts the file `name` under `folder` in the item's target when it is a
  // regular file, reached through no symbolic link, that holds the entry.
  auto reuse = [&](const fs::path& folder, const std::string& name, Item& item) -> core::Result<bool> {
    Fd f{open_plain(folder, name)};
    if (f.fd < 0 || !matches(f.fd, item.entry->size, item.entry->crc32)) return false;
    auto shared = share(f.fd, item.target);
    if (!shared) return core::fail(shared.error());
    struct stat st {};
    item.linked = *shared == Shared::Linked && ::fstat(f.fd, &st) == 0;
    item.device = st.st_dev;
    item.inode = st.st_ino;
    return true;
  };
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Entry& e = all[k];
    Local& local = locals[k];
    if (local.name.empty() || e.name == games::kManifestName || e.name.back() == '/') continue;
    std::optional<std::string> served = package->served_as(e.name);
    if (served) served = served_name(*served);
    if (served) {
      local.played = a.played_folder / *served;
      local.served = std::move(*served);
    }
    if (a.installed_folder) local.installed = *a.installed_folder / local.name;
  }
  Readahead ahead(all, locals);

  auto absent = [](const std::optional<fs::path>& p) {
    std::error_code ec;
    return !p || (!fs::exists(*p, ec) && !ec);
  };
  std::vector<EarlyFetch::File> not_here_files;
  std::uint64_t total = 0, not_here = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    total += all[k].size;
    const Local& local = locals[k];
    if (local.name.empty() || all[k].name == games::kManifestName || all[k].name.back() == '/') continue;
    if (absent(local.played) && absent(local.installed)) {
      not_here_files.push_back({k, a.files_base + "/" + encode_segments(all[k].name), staging / local.name, all[k]});
      not_here += all[k].size;
    }
  }
  // More than half of the bytes have no copy here: too little, whatever the
  // copies that are here hold.
  if (not_here > total - not_here) return failed(kTooLittle);
  std::vector<std::size_t> fetched_early;
  for (const auto& file : not_here_files) fetched_early.push_back(file.index);
  if (!not_here_files.empty()) early.emplace(f, std::move(not_here_files), all.size());

  std::vector<Item> plan;
  std::uint64_t reused = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Entry& e = all[k];
    if (e.name == games::kManifestName) continue;
    if (f.cancelled()) return failed("cancelled");
    const Local& local = locals[k];
    if (local.name.empty()) continue;
    fs::path target = staging / local.name;
    if (e.name.back() == '/') {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return failed(ec.message());
      continue;
    }
    ahead.checking(k);
    Item item{&e, target, Origin::Fetch, k};
    if (!std::binary_search(fetched_early.begin(), fetched_early.end(), k)) {
      core::Result<bool> here = false;
      if (local.played) {
        here = reuse(a.played_folder, local.served, item);
        if (here && *here) item.origin = Origin::Played;
      }
      if (here && !*here && local.installed) {
        here = reuse(*a.installed_folder, local.name, item);
        if (here && *here) item.origin = Origin::Installed;
      }
      if (!here) return failed(here.error());
      if (item.origin != Origin::Fetch) reused += e.size;
    }
    plan.push_back(std::move(item));
    // Compared without overflow: reused × 2 >= total.
    if (early && !early->started() && reused >= total - reused) early->start();
  }
  // Compared without overflow: reused × 2 < total.
  if (reused < total - reused) return failed(kTooLittle);

  if (early) {
    early->wait();
    for (Item& item : plan) {
      if (early->result(item.index)) item.origin = Origin::FetchedEarly;
    }
  }
  std::uint64_t received = manifest->size;
  if (a.progress) a.progress(received, total);
  for (const Item& item : plan) {
    if (f.cancelled()) return failed("cancelled");
    core::Status done;
    switch (item.origin) {
      case Origin::Played: {
        // The file leaves the played store, unless its name there was given
        // to another file meanwhile.
        const fs::path& played_name = *locals[item.index].played;
        struct stat st {};
        if (item.linked && ::lstat(played_name.c_str(), &st) == 0 && st.st_dev == item.device &&
            st.st_ino == item.inode) {
          ::unlink(played_name.c_str());
        }
        break;
      }
      case Origin::Installed: break;
      case Origin::Fetch:
        done = fetch_file(f, a.files_base + "/" + encode_segments(item.entry->name), item.target, *item.entry);
        break;
      case Origin::FetchedEarly: done = *early->result(item.index); break;
    }
    if (!done) return failed(done.error());
    received += item.entry->size;
    if (a.progress) a.progress(received, total);
  }
  return games::place(a.games_root, a.id, a.version, staging, std::move(*package));
}

}  // namespace played
