#pragma once
// Serving a local file whole or as one byte range, so that audio and video
// elements can seek.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/reply.hpp"

namespace protocol {

// An open range ("bytes=S-") returns at most this many bytes.
inline constexpr std::uint64_t kOpenRangeLimit = 8 * 1024 * 1024;
// Bodies of this many bytes and more are read into page-aligned memory
// (Response::body_pages); smaller ones into `body`.
inline constexpr std::uint64_t kPageAlignedFrom = 64 * 1024;

struct ByteSpan {
  std::uint64_t start = 0, end = 0;  // both included
  bool operator==(const ByteSpan&) const = default;
};
struct WholeFile {
  bool operator==(const WholeFile&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using RangeChoice = std::variant<WholeFile, ByteSpan, Unsatisfiable>;

// What a Range header value asks of a file of `length` bytes: one span, the
// whole file (no usable single range), or nothing (416).
RangeChoice choose_range(std::string_view value, std::uint64_t length);

// The file with `media_type`: 200 whole, 206 for a usable range, 416 for a
// range past the end; 404 when it cannot be opened or read. The whole file
// is as long as it was when opened (bytes added since are left out, a file
// cut shorter gives what it still has); a range that the file no longer
// holds is 404.
Response from_disk(const std::filesystem::path& file, std::string_view media_type,
                   const std::optional<std::string>& range);

// Whether a complete 200 answer to a read of `range` holds more than the
// span that range asks of it: the site ignored the range and sent the whole
// file. (An answer of just that length could be the span itself.)
bool sent_whole(const Response& answer, const std::string& range);

// The part of a whole answer's body (in memory or in its file) that `range`
// asks for, served as from_disk() serves a file of that length with
// `media_type`: 206 with the span, 416 past the end, or the whole answer
// as it is (200) for a range that cannot be used; 404 when its file cannot
// be read. Only the span is read. The 206 keeps the whole answer's headers
// (a site's, as forwarded), with its own Content-Range and Accept-Ranges;
// `media_type` and "no-cache" stand in for a Content-Type and a
// Cache-Control it lacks.
Response from_body(Response whole, std::string_view media_type, const std::string& range);

// Reads the whole file into the body of `r` (page-aligned memory from
// kPageAlignedFrom bytes), as long as it was when opened; false when it
// cannot be opened or read (a folder cannot be read).
bool read_whole_into(const std::filesystem::path& file, Response& r);

// A request's Range header when its value is visible ASCII and tabs.
std::optional<std::string> usable_range(const Request& request);

}  // namespace protocol
