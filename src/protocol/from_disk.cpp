#include "protocol/from_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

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

bool read_exact(int fd, char* out, std::uint64_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file is shorter than it was
    out += n;
    size -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_to_end(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Response with_headers(std::uint16_t status, std::string_view media_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.reserve(4);
  r.headers.emplace_back("Content-Type", std::string(media_type));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.body = std::move(body);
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

std::optional<std::string> usable_range(const Request& request) {
  auto value = platform::header(request.headers, "Range");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}

Response from_disk(const std::filesystem::path& file, std::string_view media_type,
                   const std::optional<std::string>& range) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return not_found();
  struct stat st {};
  std::uint64_t length = ::fstat(f.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  RangeChoice choice = range ? choose_range(*range, length) : RangeChoice{WholeFile{}};
  if (std::holds_alternative<Unsatisfiable>(choice)) {
    Response r = with_headers(416, media_type, {});
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    return r;
  }
  if (const auto* span = std::get_if<ByteSpan>(&choice)) {
    std::uint64_t size = span->end - span->start + 1;
    std::string body;
    body.resize(size);
    if (!read_exact(f.fd, body.data(), size, span->start)) return not_found();
    Response r = with_headers(206, media_type, std::move(body));
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->start) + "-" +
                                                std::to_string(span->end) + "/" + std::to_string(length));
    return r;
  }
  std::string body;
  body.reserve(length);
  if (!read_to_end(f.fd, body)) return not_found();
  return with_headers(200, media_type, std::move(body));
}

}  // namespace protocol
