#pragma once
// Reading the Content-Range header of an answer to a ranged read, as the
// scheme passes it on (its own, or the site's when it forwards the read).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace media_messages {

struct ContentRange {
  std::optional<std::uint64_t> first, last;  // none for "bytes */L"
  std::optional<std::uint64_t> total;        // none for "bytes a-b/*"
};

namespace detail {
inline std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}
}  // namespace detail

// "bytes a-b/L", "bytes */L" or "bytes a-b/*" (a <= b, decimal digits only);
// anything else is none.
inline std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view span = value.substr(0, slash), total = value.substr(slash + 1);
  ContentRange r;
  if (total != "*") {
    r.total = detail::decimal(total);
    if (!r.total) return std::nullopt;
  }
  if (span == "*") return r.total ? std::optional(r) : std::nullopt;
  std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  r.first = detail::decimal(span.substr(0, dash));
  r.last = detail::decimal(span.substr(dash + 1));
  if (!r.first || !r.last || *r.last < *r.first) return std::nullopt;
  if (r.total && *r.last >= *r.total) return std::nullopt;
  return r;
}

}  // namespace media_messages
