#pragma once
// The requests of the HTTP client (core/http) and the answers it gives:
// their fields, the limits on collected bodies and the error texts of
// transfers that end early.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/body_file.hpp"

namespace core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The error text of a transfer stopped by its `stopped` check.
inline constexpr std::string_view kCancelled = "cancelled";

// A body collected by start() stays in memory up to this many bytes; a
// longer one is moved to a file (Response::body_file).
inline constexpr std::size_t kCollectedInMemory = 64 * 1024;
// The default `body_limit` of a request: 4 GiB.
inline constexpr std::uint64_t kMostCollected = std::uint64_t{4} << 30;
// send() holds the body it collects in memory: it never grows past this
// (nor past the request's `body_limit`).
inline constexpr std::uint64_t kMostHeldInMemory = 64 * 1024 * 1024;
// The error text of a body that went past its request's `body_limit` or
// found no room on the disk.
inline constexpr std::string_view kTooLarge = "the answer is larger than its limit";

// Whether two header names are equal, ignoring ASCII case.
bool same_header_name(std::string_view a, std::string_view b);

struct Response {
  int status = 0;
  Headers headers;  // every header of the final answer, in order, repeats kept
  // The answer's Content-Length, when it declared one.
  std::optional<std::uint64_t> content_length;
  // The body, when it was collected (no `on_body`); empty when it is in
  // `body_file`.
  std::string body;
  // The body of start() when it went past kCollectedInMemory bytes.
  std::shared_ptr<BodyFile> body_file;
  // Set when the head arrived but the body broke off: the connection failed,
  // fewer bytes came than declared, `on_body` refused a piece ("stopped by
  // the receiver"), or the transfer was cancelled ("cancelled").
  std::optional<std::string> body_error;

  // The first value of a header, ignoring the name's case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  bool complete() const { return !body_error; }
  // The collected body's length, in memory or in its file.
  std::uint64_t body_size() const { return body_file ? body_file->size() : body.size(); }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent for every method when not empty; POST and PUT send it also empty.
  std::string body;
  // Called once the final answer's head is known, before any body bytes;
  // false stops the transfer (the body is then reported as not read).
  std::function<bool(const Response& head)> on_head;
  // Receives the body piece by piece instead of collecting it; false stops.
  std::function<bool(std::string_view piece)> on_body;
  // Polled during the transfer (at least once a second); true cancels it.
  std::function<bool()> stopped;
  // For start(): the folder of the file that holds a body past
  // kCollectedInMemory bytes (empty: the system's temporary folder), the
  // budget such files share (none: no budget), and the most bytes
  // collected. A body that the budget's disk has no room for (the budget
  // refuses, or the disk is full) goes on in memory, within the budget's
  // share of memory, unless `spill_to_memory` is false. Past that limit,
  // past the budget, or when the disk is full and the body may not or can't
  // go on in memory, the transfer ends (kTooLarge).
  std::filesystem::path spill_folder;
  std::shared_ptr<SpillBudget> spill_budget;
  bool spill_to_memory = true;
  std::uint64_t body_limit = kMostCollected;
  // This request's own limits and CA file, in place of the client's (see
  // Settings), and whether the client's cookie store takes part: false
  // sends no Cookie header and hands it no Set-Cookie of the answer.
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> idle_limit;
  std::string ca_file;
  bool with_cookies = true;

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
};

}  // namespace core::http
