#pragma once
// The body of one running download job: build the version from files on
// this computer when possible, else download the package with resume and
// retries, verify it, unpack it, keep its release notes and make it current.
// Progress and states reach the queue through downloads::set.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"
#include "library/downloads/queue.hpp"
#include "library/downloads/records.hpp"

namespace platform {
class App;
}

namespace downloads {

namespace fs = std::filesystem;

// The job body the queue starts.
Outcome run(platform::App& app, const Saved& saved, CancelFlag cancel, Wake wake);

// The SHA-256 of a downloaded file as lower-case hex, or why the file fails
// its check without it (it could not be read back, or more came than the
// package's size).
using Digest = core::Result<std::string>;

// How one download attempt ended.
struct Attempt {
  enum class Kind { Done, Retry, Cancelled, Failed };
  Kind kind;
  std::string text;              // why, for Retry and Failed
  Digest sha256 = std::string();  // Done, when the transfer is hashed
  // Failed with the partial file whole: only its check could not run, and
  // the file stays for the next try.
  bool keep_partial = false;
};

using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct Transfer {
  std::string url;
  fs::path part;  // the bytes received so far
  fs::path meta;  // the resume record
  std::optional<std::uint64_t> expected;
  // The file is hashed as it is written (a resumed prefix first), for a
  // package that will be checked.
  bool hashed = false;
  // Hashes a partial file that is whole already; empty: sha256_file.
  std::function<core::Result<std::string>(const fs::path&)> hash_whole;
};

// One HTTP attempt, resuming from the partial file when an etag is known.
Attempt fetch_once(const core::http::Client& client, const Transfer& transfer, const CancelFlag& cancel,
                   const ProgressFn& progress);

// One download pass: attempts until one is done, fails or is cancelled,
// with waits of 2, 5, 15 and then 60 seconds that the wake-up signal cuts
// short. `report` hears the state changes (waiting, downloading). Answers
// the file's digest when the transfer is hashed.
core::Result<Digest> fetch(const core::http::Client& client, const Transfer& transfer, const CancelFlag& cancel,
                   const Wake& wake, const Pacing& pacing, const ProgressFn& progress,
                   const std::function<void(const Change&)>& report);

// Checks a downloaded package against its source's size and SHA-256, the
// latter worked out as the file was written (or by sha256_file for a
// partial file that was complete already): only its size is looked at again.
core::Status verify_hashed(const fs::path& file, const Digest& sha256, const std::optional<Source>& source);

// The SHA-256 of a file as lower-case hex, read in 1 MiB blocks.
core::Result<std::string> sha256_file(const fs::path& file);

// Fetches and saves the release notes of a request; the sorted labels saved.
std::vector<std::string> keep_notes(const core::http::Client& client, const std::string& base,
                                    const fs::path& games_root, const Saved& saved);

// "/api/hosted-files/{id}/{version}" and "/api/hosted-package/{id}/{version}"
// under `base`, with the version percent-encoded.
std::string files_base_url(const std::string& base, const std::string& id, const std::string& version);
std::string package_url(const std::string& base, const std::string& id, const std::string& version);

}  // namespace downloads
