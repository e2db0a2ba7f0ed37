#pragma once
// The records of the download queue: a package's source, a saved request,
// the status pages see, and the resume record of a partial download.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace downloads {

// Where a package comes from, with its size and SHA-256 (hex).
struct Source {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Source&) const = default;
};

// One request as kept in .downloads.json.
struct Saved {
  std::string id;
  std::string version;
  std::optional<Source> source;
  bool automatic = false;
  std::map<std::string, std::string> notes;  // label -> service path of the notes
  bool operator==(const Saved&) const = default;
};

// A job as pages see it (payload of "game-download").
struct Status {
  std::string id;
  std::string version;
  std::string state;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  bool operator==(const Status&) const = default;
};

core::Json to_json(const Source& source);
core::Json to_json(const Saved& saved);
core::Json to_json(const Status& status);

// Readers: an object (unknown keys ignored) or an array of the values in key
// order. The error says what is wrong, in the JSON reader's words.
core::Result<Source> read_source(const core::Json& value);
core::Result<Saved> read_saved(const core::Json& value);

// The resume record of a partial download: the etag of the last answer.
std::string meta_text(const std::optional<std::string>& etag);
// The stored etag; none when the text is no record or its etag is null.
std::optional<std::string> meta_etag(std::string_view text);

}  // namespace downloads
