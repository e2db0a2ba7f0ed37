#include "core/zip_reader.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "core/crc32.hpp"
#include "core/page_buffer.hpp"
#include "core/url.hpp"

namespace core::zip {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMostComment = 0xFFFF;
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kStrongEncryption = 0x0040;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint16_t kUnicodePathField = 0x7075;
constexpr std::uint8_t kMadeByUnix = 3;
// Compressed data is read this much at a time; a stored entry's data goes
// straight into the reader's buffer, apart from the piece read with its
// local header.
constexpr std::size_t kInputPiece = 256 * 1024;
constexpr std::size_t kFirstStoredPiece = 64 * 1024;
// Files are written at most this much per call. Each write makes page-cache
// folios of its own size, and large folios are slow to come by when memory
// is fragmented: 1 GiB written in 1 MiB calls took 0.43 s to 2.2 s depending
// on what ran before it, in 64 KiB calls 0.47 s to 0.50 s.
constexpr std::size_t kWritePiece = 64 * 1024;

std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

Failure invalid(std::string why) { return Failure{Failure::Kind::invalid, std::move(why)}; }
Failure system_failure(int err) { return Failure{Failure::Kind::system, std::strerror(err)}; }
Failure damaged(const std::string& name) { return Failure{Failure::Kind::damaged, name + " failed its check"}; }

std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t n) { return core::crc32(crc, data, n); }

// Names written without the UTF-8 flag by DOS and Windows tools are in code
// page 437.
std::string from_dos(std::string_view raw) {
  iconv_t cd = ::iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return core::utf8_lossy(raw);
  std::string out(raw.size() * 3, '\0');
  char* in = const_cast<char*>(raw.data());
  std::size_t in_left = raw.size();
  char* to = out.data();
  std::size_t out_left = out.size();
  std::size_t done = ::iconv(cd, &in, &in_left, &to, &out_left);
  ::iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return core::utf8_lossy(raw);
  out.resize(out.size() - out_left);
  return out;
}

// Where one field of the extra data begins: its id, and its data.
template <class F>
void each_extra_field(std::string_view extra, F&& f) {
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    std::uint16_t id = static_cast<std::uint16_t>(le(extra, at, 2));
    std::size_t len = le(extra, at + 2, 2);
    if (len > extra.size() - at - 4) return;
    f(id, extra.substr(at + 4, len));
    at += 4 + len;
  }
}

// The entry's name as text: the Info-ZIP Unicode path when it belongs to
// this very name, else the recorded name in UTF-8 or in the DOS code page.
// None when the name is flagged UTF-8 and is not.
std::optional<std::string> decoded_name(std::string_view raw, std::uint16_t flags, std::string_view extra) {
  std::optional<std::string> unicode;
  each_extra_field(extra, [&](std::uint16_t id, std::string_view data) {
    if (id != kUnicodePathField || data.size() < 5 || data[0] != 1) return;
    if (le(data, 1, 4) != crc_of(0, raw.data(), raw.size())) return;
    std::string_view name = data.substr(5);
    if (valid_utf8(name)) unicode = std::string(name);
  });
  if (unicode) return unicode;
  if (valid_utf8(raw)) return std::string(raw);
  if (flags & kUtf8Names) return std::nullopt;
  return from_dos(raw);
}

}  // namespace

// Where the archive's bytes are: a file, memory, or ranges read elsewhere.
struct Source {
  int fd = -1;
  std::string_view bytes;
  ReadRange read;
  std::uint64_t size = 0;

  bool in_memory() const { return fd < 0 && !read; }

  ~Source() {
    if (fd >= 0) ::close(fd);
  }

  // `n` bytes at `at`: a view of memory, or read from the file into `scratch`
  // (at least `n` bytes long).
  Outcome<std::string_view> view(std::uint64_t at, std::size_t n, char* scratch) const {
    if (at > size || n > size - at) return invalid("the archive ends early");
    if (in_memory()) return bytes.substr(at, n);
    if (read) {
      auto got = read(at, at + n);
      if (!got) return Failure{Failure::Kind::system, got.error()};
      if (got->size() != n) return invalid("the archive ends early");
      std::memcpy(scratch, got->data(), n);
      return std::string_view(scratch, n);
    }
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, scratch + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return system_failure(errno);
      }
      if (r == 0) return invalid("the archive ends early");
      got += static_cast<std::size_t>(r);
    }
    return std::string_view(scratch, n);
  }
};

// The state of one entry being read.
struct EntryReader::State {
  std::shared_ptr<const Source> source;
  Entry entry;
  std::uint64_t data_at;       // where the entry's data begins in the archive
  std::uint64_t fetched = 0;   // of the data, read from the source
  std::string_view pending;    // of those, the bytes not yet used
  std::uint64_t produced = 0;  // bytes given out
  std::uint32_t crc = 0;
  bool deflated = false;
  bool ended = false;           // the deflate stream reached its end
  bool finished = false;        // checks passed, nothing more to give
  std::unique_ptr<z_stream> z;  // once inflating piece by piece; zlib's state points back at it
  std::optional<core::PageBuffer> input;
  std::size_t input_size = 0;

  ~State() {
    if (z) ::inflateEnd(z.get());
  }

  // The next `n` bytes of the data, at most; memory is looked at where it
  // is, a file read into `input`.
  Outcome<std::string_view> fetch(std::uint64_t n) {
    std::size_t most = source->in_memory() ? std::size_t{1} << 30 : input_size;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, most));
    auto piece = source->view(data_at + fetched, count, input ? input->data() : nullptr);
    if (!piece) return piece.failure();
    fetched += count;
    return piece;
  }

  // Points the inflater at the next piece of the entry's data; false when
  // the data is used up.
  Outcome<bool> refill() {
    if (pending.empty()) {
      std::uint64_t left = entry.compressed - fetched;
      if (left == 0) return false;
      auto piece = fetch(left);
      if (!piece) return piece.failure();
      pending = *piece;
    }
    std::size_t n = std::min<std::size_t>(pending.size(), 1u << 30);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pending.data()));
    z->avail_in = static_cast<uInt>(n);
    pending.remove_prefix(n);
    return true;
  }

  // Inflates into `out` until it is full or the stream ends.
  Outcome<std::size_t> inflate_into(char* out, std::size_t n) {
    if (!z) {
      z = std::make_unique<z_stream>();
      if (::inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
        z.reset();
        return Failure{Failure::Kind::system, "zlib could not start"};
      }
    }
    n = std::min<std::size_t>(n, 1u << 30);
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = static_cast<uInt>(n);
    while (z->avail_out > 0 && !ended) {
      if (z->avail_in == 0) {
        auto more = refill();
        if (!more) return more.failure();
        if (!*more) return damaged(entry.name);  // the stream stops short of its end
      }
      int r = ::inflate(z.get(), Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended = true;
      } else if (r != Z_OK) {
        return damaged(entry.name);
      }
    }
    return n - z->avail_out;
  }

  // The whole compressed data when it is at hand: in memory, or read with
  // the local header.
  std::optional<std::string_view> data_at_hand() const {
    if (produced != 0 || z) return std::nullopt;
    if (source->in_memory()) return source->bytes.substr(data_at, entry.compressed);
    if (pending.size() == entry.compressed) return pending;
    return std::nullopt;
  }

  // Inflates the whole entry into `out` (at least its size) in one go, more
  // than twice as fast as piece by piece. The same data fails as damaged:
  // a broken stream, one that needs more data than there is, or one that
  // gives more or fewer bytes than the entry's size.
  Outcome<std::size_t> inflate_whole(std::string_view data, char* out) {
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        ::libdeflate_alloc_decompressor(), ::libdeflate_free_decompressor);
    if (!d) return system_failure(ENOMEM);
    std::size_t size = static_cast<std::size_t>(entry.size), used = 0, made = 0;
    libdeflate_result r = ::libdeflate_deflate_decompress_ex(d.get(), data.data(), data.size(), out, size, &used, &made);
    if (r != LIBDEFLATE_SUCCESS || made != size) return damaged(entry.name);
    pending = {};
    fetched = entry.compressed;
    ended = true;
    return size;
  }

  // Copies `n` stored bytes into `out`: those already read, then the rest
  // straight from the source.
  Outcome<std::size_t> copy_stored(char* out, std::size_t n) {
    std::size_t got = std::min(n, pending.size());
    if (got > 0) {
      std::memcpy(out, pending.data(), got);
      pending.remove_prefix(got);
    }
    if (got < n) {
      std::size_t rest = n - got;
      auto piece = source->view(data_at + fetched, rest, out + got);
      if (!piece) return piece.failure();
      if (piece->data() != out + got) std::memcpy(out + got, piece->data(), rest);
      fetched += rest;
    }
    return n;
  }

  // At the declared size: the data must end here and match its CRC-32.
  Outcome<std::size_t> finish() {
    if (deflated && !ended) {
      char extra;
      auto more = inflate_into(&extra, 1);
      if (!more) return more.failure();
      if (*more != 0 || !ended) return damaged(entry.name);
    }
    if (crc != entry.crc32) return damaged(entry.name);
    finished = true;
    return std::size_t{0};
  }

  Outcome<std::size_t> read(std::span<char> out) {
    if (finished) return std::size_t{0};
    if (produced == entry.size) return finish();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), entry.size - produced));
    Outcome<std::size_t> got = std::size_t{0};
    if (!deflated) {
      got = copy_stored(out.data(), want);
    } else if (auto data = data_at_hand(); data && want == entry.size) {
      got = inflate_whole(*data, out.data());
    } else {
      got = inflate_into(out.data(), want);
    }
    if (!got) return got.failure();
    if (ended && produced + *got < entry.size) return damaged(entry.name);
    crc = crc_of(crc, out.data(), *got);
    produced += *got;
    return *got;
  }
};

EntryReader::EntryReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Outcome<std::size_t> EntryReader::read(std::span<char> out) { return s_->read(out); }

Outcome<std::uint64_t> EntryReader::copy_to(int fd, std::span<char> buffer) {
  std::uint64_t total = 0;
  while (true) {
    auto got = read(buffer);
    if (!got) return got.failure();
    if (*got == 0) return total;
    const char* p = buffer.data();
    std::size_t left = *got;
    while (left > 0) {
      ssize_t w = ::write(fd, p, std::min(left, kWritePiece));
      if (w < 0) {
        if (errno == EINTR) continue;
        return system_failure(errno);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    total += *got;
  }
}

std::string larger_than_text(const std::string& name) {
  return name + " is larger than " + std::to_string(kMostTextBytes >> 10) + " KiB";
}

Outcome<std::string> EntryReader::read_text() {
  const Entry& e = s_->entry;
  if (e.size > kMostTextBytes) {
    return invalid(larger_than_text(e.name));
  }
  std::string text(static_cast<std::size_t>(e.size), '\0');
  std::size_t have = 0;
  char probe;  // the last read only checks the end
  while (true) {
    std::span<char> into =
        have < text.size() ? std::span<char>(text.data() + have, text.size() - have) : std::span<char>(&probe, 1);
    auto got = read(into);
    if (!got) return got.failure();
    if (*got == 0) return text;
    have += *got;
  }
}

Archive::Archive(std::shared_ptr<const Source> source, std::vector<Entry> entries)
    : source_(std::move(source)), entries_(std::move(entries)) {}

Outcome<Archive> Archive::open(const std::filesystem::path& path) {
  auto source = std::make_shared<Source>();
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return system_failure(errno);
  struct stat st {};
  if (::fstat(source->fd, &st) != 0) return system_failure(errno);
  if (!S_ISREG(st.st_mode)) return invalid("it is not a file");
  source->size = static_cast<std::uint64_t>(st.st_size);
  return read_directory(std::move(source));
}

Outcome<Archive> Archive::from_bytes(std::string_view bytes) {
  auto source = std::make_shared<Source>();
  source->bytes = bytes;
  source->size = bytes.size();
  return read_directory(std::move(source));
}

Outcome<Archive> Archive::from_ranges(std::uint64_t size, ReadRange read) {
  auto source = std::make_shared<Source>();
  source->read = std::move(read);
  source->size = size;
  return read_directory(std::move(source));
}

Outcome<Archive> Archive::read_directory(std::shared_ptr<const Source> source) {
  const Source& src = *source;
  if (src.size < kEndSize) return invalid("it is not a ZIP archive");

  // The end record: the last one whose comment ends within the file. The
  // tail holds the record and the longest comment; a ZIP64 locator behind
  // such a comment is read on its own.
  std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(src.size, kEndSize + kMostComment));
  std::uint64_t tail_at = src.size - tail_size;
  std::string tail_buffer(src.in_memory() ? 0 : tail_size, '\0');
  auto tail_read = src.view(tail_at, tail_size, tail_buffer.data());
  if (!tail_read) return tail_read.failure();
  std::string_view tail = *tail_read;
  auto in_tail = [&](std::uint64_t at, std::uint64_t n) { return at >= tail_at && n <= tail_size - (at - tail_at); };
  // `n` bytes at `at`, from the tail when they lie in it.
  auto view = [&](std::uint64_t at, std::size_t n, char* scratch) -> Outcome<std::string_view> {
    if (in_tail(at, n)) return tail.substr(at - tail_at, n);
    return src.view(at, n, scratch);
  };
  std::optional<std::size_t> end;
  for (std::size_t p = tail_size - kEndSize + 1; p-- > 0;) {
    if (le(tail, p, 4) == kEndSig && p + kEndSize + le(tail, p + 20, 2) <= tail_size) {
      end = p;
      break;
    }
  }
  if (!end) return invalid("it is not a ZIP archive");
  std::size_t p = *end;
  std::uint64_t disk = le(tail, p + 4, 2), directory_disk = le(tail, p + 6, 2);
  std::uint64_t on_disk = le(tail, p + 8, 2), count = le(tail, p + 10, 2);
  std::uint64_t directory_size = le(tail, p + 12, 4), directory_at = le(tail, p + 16, 4);
  std::uint64_t directory_end = tail_at + p;  // where the directory must end by

  std::uint64_t end_at = tail_at + p;
  std::string_view locator;
  char locator_buffer[kZip64LocatorSize];
  // Only a field at its maximum continues in the ZIP64 record: an archive
  // without one is read from its end record alone, with no look (and no
  // range request) behind it.
  bool wide = disk == 0xFFFF || directory_disk == 0xFFFF || on_disk == 0xFFFF || count == 0xFFFF ||
              directory_size == 0xFFFFFFFF || directory_at == 0xFFFFFFFF;
  if (wide && end_at >= kZip64LocatorSize) {
    auto locator_read = view(end_at - kZip64LocatorSize, kZip64LocatorSize, locator_buffer);
    if (!locator_read) return locator_read.failure();
    locator = *locator_read;
  }
  if (!locator.empty() && le(locator, 0, 4) == kZip64LocatorSig) {
    std::uint64_t record_at = le(locator, 8, 8);
    if (le(locator, 4, 4) != 0 || le(locator, 16, 4) > 1) return invalid("it spans several disks");
    std::uint64_t locator_at = end_at - kZip64LocatorSize;
    if (record_at > locator_at || locator_at - record_at < kZip64EndSize) {
      return invalid("its ZIP64 end record lies outside the file");
    }
    char record_buffer[kZip64EndSize];
    auto record_read = view(record_at, kZip64EndSize, record_buffer);
    if (!record_read) return record_read.failure();
    std::string_view r = *record_read;
    if (le(r, 0, 4) != kZip64EndSig) return invalid("its ZIP64 end record is missing");
    // A field of the classic record that is not at its maximum must agree.
    auto agree = [](std::uint64_t classic, std::uint64_t most, std::uint64_t wide) {
      return classic == most || classic == wide;
    };
    std::uint64_t wide_disk = le(r, 16, 4), wide_directory_disk = le(r, 20, 4);
    std::uint64_t wide_on_disk = le(r, 24, 8), wide_count = le(r, 32, 8);
    std::uint64_t wide_size = le(r, 40, 8), wide_at = le(r, 48, 8);
    if (!agree(disk, 0xFFFF, wide_disk) || !agree(directory_disk, 0xFFFF, wide_directory_disk) ||
        !agree(on_disk, 0xFFFF, wide_on_disk) || !agree(count, 0xFFFF, wide_count) ||
        !agree(directory_size, 0xFFFFFFFF, wide_size) || !agree(directory_at, 0xFFFFFFFF, wide_at)) {
      return invalid("its two end records differ");
    }
    disk = wide_disk;
    directory_disk = wide_directory_disk;
    on_disk = wide_on_disk;
    count = wide_count;
    directory_size = wide_size;
    directory_at = wide_at;
    directory_end = record_at;
  }
  if (disk != 0 || directory_disk != 0 || on_disk != count) return invalid("it spans several disks");
  if (count > kMostEntries) return invalid("it lists more than " + std::to_string(kMostEntries) + " entries");
  if (directory_size > kMostDirectoryBytes) {
    return invalid("its central directory is larger than " + std::to_string(kMostDirectoryBytes >> 20) + " MiB");
  }
  if (directory_at > directory_end || directory_size > directory_end - directory_at) {
    return invalid("its central directory lies outside the file");
  }
  if (count > directory_size / kCentralSize) return invalid("its central directory is damaged");

  std::string directory_buffer;
  if (!src.in_memory() && !in_tail(directory_at, directory_size)) {
    directory_buffer.resize(static_cast<std::size_t>(directory_size));
  }
  auto directory_read = view(directory_at, static_cast<std::size_t>(directory_size), directory_buffer.data());
  if (!directory_read) return directory_read.failure();
  std::string_view dir = *directory_read;

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::vector<std::uint64_t> least_ends;  // where each entry's data ends at the least
  least_ends.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir.size() - at < kCentralSize || le(dir, at, 4) != kCentralSig) {
      return invalid("its central directory is damaged");
    }
    std::size_t name_size = le(dir, at + 28, 2), extra_size = le(dir, at + 30, 2);
    std::size_t comment_size = le(dir, at + 32, 2);
    if (dir.size() - at - kCentralSize < name_size + extra_size + comment_size) {
      return invalid("its central directory is damaged");
    }
    std::string_view raw_name = dir.substr(at + kCentralSize, name_size);
    std::string_view extra = dir.substr(at + kCentralSize + name_size, extra_size);
    Entry e;
    std::uint16_t made_by = static_cast<std::uint16_t>(le(dir, at + 4, 2));
    e.flags = static_cast<std::uint16_t>(le(dir, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(dir, at + 10, 2));
    e.crc32 = static_cast<std::uint32_t>(le(dir, at + 16, 4));
    e.compressed = le(dir, at + 20, 4);
    e.size = le(dir, at + 24, 4);
    std::uint64_t start_disk = le(dir, at + 34, 2);
    std::uint32_t external = static_cast<std::uint32_t>(le(dir, at + 38, 4));
    e.header_offset = le(dir, at + 42, 4);
    at += kCentralSize + name_size + extra_size + comment_size;

    std::optional<std::string> name = decoded_name(raw_name, e.flags, extra);
    if (!name) return invalid("an entry's name is flagged UTF-8 and is not");
    e.name = std::move(*name);

    // Fields at their maximum continue, in this order, in the ZIP64 field.
    bool wide_size = e.size == 0xFFFFFFFF, wide_compressed = e.compressed == 0xFFFFFFFF;
    bool wide_offset = e.header_offset == 0xFFFFFFFF, wide_disk = start_disk == 0xFFFF;
    if (wide_size || wide_compressed || wide_offset || wide_disk) {
      bool found = false, complete = false;
      each_extra_field(extra, [&](std::uint16_t id, std::string_view data) {
        if (id != kZip64Field || found) return;
        found = true;
        std::size_t need = 8 * (wide_size + wide_compressed + wide_offset) + 4 * wide_disk;
        if (data.size() < need) return;
        std::size_t f = 0;
        if (wide_size) e.size = le(data, f, 8), f += 8;
        if (wide_compressed) e.compressed = le(data, f, 8), f += 8;
        if (wide_offset) e.header_offset = le(data, f, 8), f += 8;
        if (wide_disk) start_disk = le(data, f, 4);
        complete = true;
      });
      if (!complete) return invalid(e.name + " lacks its ZIP64 sizes");
    }
    if (start_disk != 0) return invalid("it spans several disks");
    if (e.method != 0 && e.method != 8) {
      Failure refused = invalid(e.name + " is compressed with method " + std::to_string(e.method) +
                                ", neither stored nor deflate");
      refused.unsupported_entry = e.name;
      return refused;
    }
    if (e.method == 0 && e.size != e.compressed) return invalid(e.name + " is stored with two different sizes");
    if (e.size > kMostTotalBytes - total) {
      return invalid("its entries come to more than " + std::to_string(kMostTotalBytes >> 30) + " GiB");
    }
    total += e.size;
    if (static_cast<std::uint8_t>(made_by >> 8) == kMadeByUnix && (external >> 16) != 0) e.unix_mode = external >> 16;

    // The local header and the data must come before the directory.
    std::uint64_t header = kLocalSize + name_size;
    if (e.header_offset > directory_at || directory_at - e.header_offset < header ||
        directory_at - e.header_offset - header < e.compressed) {
      return invalid(e.name + " reaches into the central directory");
    }
    least_ends.push_back(e.header_offset + header + e.compressed);
    entries.push_back(std::move(e));
  }
  if (at != dir.size()) return invalid("its central directory is damaged");

  // Each entry's local header and data lie before the next entry's header: no
  // two entries share bytes.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(entries[a].header_offset, a) < std::pair(entries[b].header_offset, b);
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    Entry& e = entries[order[k]];
    e.span_end = k + 1 < order.size() ? entries[order[k + 1]].header_offset : directory_at;
    if (least_ends[order[k]] > e.span_end) return invalid(e.name + " overlaps another entry");
  }
  return Archive(std::move(source), std::move(entries));
}

std::optional<std::size_t> Archive::find(std::string_view name) const {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

Outcome<EntryReader> Archive::open_entry(std::size_t index) const {
  const Entry& e = entries_.at(index);
  if (e.flags & (kEncrypted | kStrongEncryption)) return Failure{Failure::Kind::encrypted, e.name + " is encrypted"};
  auto state = std::make_unique<EntryReader::State>();
  state->source = source_;
  state->entry = e;
  // From a file, the local header is read together with the first piece of
  // the data: one read for a small entry.
  std::size_t head_size = kLocalSize;
  if (!source_->in_memory()) {
    std::uint64_t span = e.span_end - e.header_offset;
    std::uint64_t piece = e.method == 8 ? kInputPiece : kFirstStoredPiece;
    state->input_size = static_cast<std::size_t>(std::min(span, piece));
    state->input.emplace(state->input_size);
    head_size = state->input_size;
  }
  auto header = source_->view(e.header_offset, head_size, state->input ? state->input->data() : nullptr);
  if (!header) return header.failure();
  if (le(*header, 0, 4) != kLocalSig) return invalid(e.name + " has no local header");
  std::uint64_t skip = kLocalSize + le(*header, 26, 2) + le(*header, 28, 2);
  std::uint64_t data_at = e.header_offset + skip;
  if (data_at > e.span_end || e.compressed > e.span_end - data_at) return invalid(e.name + " overlaps another entry");
  state->data_at = data_at;
  if (skip < header->size()) {
    state->pending = header->substr(skip, std::min<std::uint64_t>(header->size() - skip, e.compressed));
    state->fetched = state->pending.size();
  }
  state->deflated = e.method == 8;
  return EntryReader(std::move(state));
}

}  // namespace core::zip
