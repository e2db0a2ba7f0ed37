#include "protocol/from_disk.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <new>

#include "core/page_buffer.hpp"

#include "core/fd.hpp"

namespace protocol {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, one leading '+' allowed, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

using core::Fd;

// Reads up to `size` bytes at `offset` into `out`: how many there were
// (fewer when the file ends first), nullopt when reading fails.
std::optional<std::uint64_t> read_at(int fd, char* out, std::uint64_t size, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // the file is shorter than it was
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Reads `size` bytes of the file from `offset` into the body of `r`: a large
// body straight into page-aligned memory, where the kernel copies from the
// page cache at full speed. The body holds only the bytes read: how many
// (fewer when the file got shorter), or nullopt when reading fails (the
// body is then left empty).
std::optional<std::uint64_t> read_body(int fd, std::uint64_t offset, std::uint64_t size, Response& r) {
  if (size >= kPageAlignedFrom) {
    std::shared_ptr<core::PageBuffer> pages;
    try {
      pages = std::make_shared<core::PageBuffer>(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    auto got = read_at(fd, pages->data(), size, offset);
    if (!got) return std::nullopt;
    pages->shrink(*got);
    r.body_pages = std::move(pages);
    return got;
  }
  r.body.resize(size);  // below kPageAlignedFrom
  auto got = read_at(fd, r.body.data(), size, offset);
  r.body.resize(got.value_or(0));
  return got;
}

Response with_headers(std::uint16_t status, std::string_view media_type) {
  Response r;
  r.status = status;
  r.headers.reserve(4);
  r.headers.emplace_back("Content-Type", std::string(media_type));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  return r;
}

}  // namespace

RangeChoice choose_range(std::string_view value, std::uint64_t length) {
  value = trim_ows(value);
  if (value.size() < 6 || value.substr(0, 6) != "bytes=") return WholeFile{};
  std::string_view ranges = value.substr(6);
  if (ranges.find(',') != std::string_view::npos) return WholeFile{};
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  std::string_view first = trim_ows(ranges.substr(0, dash)), second = trim_ows(ranges.substr(dash + 1));
  auto s = number(first), e = number(second);
  std::uint64_t last = length == 0 ? 0 : length - 1;

  if (second.empty()) {
    if (!s) return WholeFile{};
    if (*s >= length) return Unsatisfiable{};
    return ByteSpan{*s, *s + std::min(last - *s, kOpenRangeLimit - 1)};
  }
  if (!e) return WholeFile{};
  if (first.empty()) {
    if (*e == 0) return WholeFile{};
    if (length == 0) return Unsatisfiable{};
    return ByteSpan{*e >= length ? 0 : length - *e, last};
  }
  if (!s || *e < *s) return WholeFile{};
  if (*s >= length) return Unsatisfiable{};
  return ByteSpan{*s, std::min(last, *e)};
}

bool read_whole_into(const std::filesystem::path& file, Response& r) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return false;
  return read_body(f.fd, 0, static_cast<std::uint64_t>(st.st_size), r).has_value();
}

std::optional<std::string> usable_range(const Request& request) {
  auto value = platform::header(request.headers, "Range");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}

namespace {

std::uint64_t body_length(const Response& r) { return r.body_file ? r.body_file->size() : r.body_view().size(); }

bool is_header(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

// A 206 cut from a whole answer carries that answer's headers (a site's, as
// forwarding passed them on: its ETag, Cache-Control, Content-Disposition,
// ...), the file's media type and "no-cache" where it had none, and the
// span's own Accept-Ranges (and Content-Range, added with the body).
Response span_headers(const Response& whole, std::string_view media_type) {
  Response r;
  r.status = 206;
  r.headers.reserve(whole.headers.size() + 3);
  for (const auto& [name, value] : whole.headers) {
    if (is_header(name, "Content-Range") || is_header(name, "Accept-Ranges") || is_header(name, "Content-Length")) {
      continue;
    }
    r.headers.emplace_back(name, value);
  }
  if (!platform::header(r.headers, "Content-Type")) r.headers.emplace_back("Content-Type", std::string(media_type));
  if (!platform::header(r.headers, "Cache-Control")) r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  return r;
}

}  // namespace

bool sent_whole(const Response& answer, const std::string& range) {
  if (answer.status != 200 || answer.failure) return false;
  const std::uint64_t length = body_length(answer);
  const RangeChoice choice = choose_range(range, length);
  const auto* span = std::get_if<ByteSpan>(&choice);
  return span && span->end - span->start + 1 < length;
}

Response from_body(Response whole, std::string_view media_type, const std::string& range) {
  const std::uint64_t length = body_length(whole);
  RangeChoice choice = choose_range(range, length);
  if (std::holds_alternative<WholeFile>(choice)) return whole;
  if (std::holds_alternative<Unsatisfiable>(choice)) {
    Response r = with_headers(416, media_type);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    return r;
  }
  const auto& span = std::get<ByteSpan>(choice);
  const std::uint64_t size = span.end - span.start + 1;
  Response r = span_headers(whole, media_type);
  if (whole.body_file) {
    Fd f{whole.body_file->open_for_reading()};
    if (f.fd < 0) return not_found();
    auto got = read_body(f.fd, span.start, size, r);
    if (!got || *got != size) return not_found();
  } else {
    r.body = std::string(whole.body_view().substr(span.start, size));
  }
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) +
                                              "/" + std::to_string(length));
  return r;
}

Response from_disk(const std::filesystem::path& file, std::string_view media_type,
                   const std::optional<std::string>& range) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return not_found();
  struct stat st {};
  std::uint64_t length = ::fstat(f.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  RangeChoice choice = range ? choose_range(*range, length) : RangeChoice{WholeFile{}};
  if (std::holds_alternative<Unsatisfiable>(choice)) {
    Response r = with_headers(416, media_type);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    return r;
  }
  if (const auto* span = std::get_if<ByteSpan>(&choice)) {
    std::uint64_t size = span->end - span->start + 1;
    Response r = with_headers(206, media_type);
    // A range the file no longer holds whole can't be answered as announced.
    auto got = read_body(f.fd, span->start, size, r);
    if (!got || *got != size) return not_found();
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->start) + "-" +
                                                std::to_string(span->end) + "/" + std::to_string(length));
    return r;
  }
  // The file as long as it was when opened: what was added since is left
  // out, a file cut shorter gives what it still holds.
  Response r = with_headers(200, media_type);
  if (!read_body(f.fd, 0, length, r)) return not_found();
  return r;
}

}  // namespace protocol
