#pragma once
// The SHA-256 of a file that is being written, read back behind its writer
// on a thread of its own: the digest is of the bytes on disk (a resumed
// prefix included, hashed first), the reads come from the page cache while
// the writer goes on, and the file is never read again just to check it.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace downloads {

// Lower-case hex of a digest.
std::string hex_of(const unsigned char* digest, unsigned int length);

class TrailingSha256 {
 public:
  // Opens `file` and starts hashing it from its first byte; the bytes it
  // holds now count as written.
  static core::Result<std::unique_ptr<TrailingSha256>> start(const std::filesystem::path& file);
  ~TrailingSha256();  // stops reading, without waiting for the rest
  TrailingSha256(const TrailingSha256&) = delete;
  TrailingSha256& operator=(const TrailingSha256&) = delete;

  // The file holds `end` bytes now.
  void written(std::uint64_t end);
  // Waits until the first `end` bytes are hashed and answers their digest as
  // lower-case hex: empty when the file ended before `end` (it was cut
  // short behind the writer's back), an error when it could not be read.
  core::Result<std::string> finish(std::uint64_t end);

 private:
  TrailingSha256(int fd, std::uint64_t end);
  void run();

  int fd_;
  std::mutex m_;
  std::condition_variable more_;  // to the reader: more written, or stop
  std::condition_variable done_;  // to finish(): the reader reached the end or failed
  std::uint64_t written_;
  std::uint64_t hashed_ = 0;
  bool reader_waits_ = false;
  bool final_ = false;  // `written_` is the end
  bool stop_ = false;
  std::optional<std::string> digest_;
  std::optional<std::string> error_;
  std::thread reader_;
};

}  // namespace downloads
