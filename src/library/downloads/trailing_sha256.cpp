/*
 * Hashes a growing file on a second thread that follows the writer. The writer reports each new
 * length through `written`, and `finish` fixes the end and waits for the digest. The mutex guards
 * the lengths, flags and results, and is released while the reader reads and hashes, so the writer
 * isn't held up by the disk.
 */
#include "library/downloads/trailing_sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/page_buffer.hpp"

namespace downloads {
namespace {

// Reads of 1 MiB, like every other hashing of a file here: in a fresh
// process, reads of 256 KiB hashed a complete file 5% slower than a plain
// loop of 1 MiB reads. The reader wakes only once that much is written.
constexpr std::size_t kHashBlock = 1 << 20;

}  // namespace

// The high half of each byte comes first: 0xa7 gives 10 and 7, so "a7".
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

core::Result<std::unique_ptr<TrailingSha256>> TrailingSha256::start(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(std::strerror(errno));
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return core::fail(std::strerror(err));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<TrailingSha256>(new TrailingSha256(fd, static_cast<std::uint64_t>(end)));
}

TrailingSha256::TrailingSha256(int fd, std::uint64_t end) : fd_(fd), written_(end) {
  reader_ = std::thread([this] { run(); });
}

// The join must come before the close, because the reader may still be in pread on this
// descriptor.
TrailingSha256::~TrailingSha256() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  more_.notify_one();
  reader_.join();
  ::close(fd_);
}

void TrailingSha256::written(std::uint64_t end) {
  bool wake = false;
  {
    std::lock_guard lock(m_);
    written_ = std::max(written_, end);
    // A reader that isn't waiting looks at `written_` again by itself. With 1 MiB hashed, a length
    // of 1.5 MiB wakes nobody and 2 MiB does.
    wake = reader_waits_ && written_ - hashed_ >= kHashBlock;
  }
  if (wake) more_.notify_one();
}

core::Result<std::string> TrailingSha256::finish(std::uint64_t end) {
  std::unique_lock lock(m_);
  written_ = end;
  final_ = true;
  more_.notify_one();
  done_.wait(lock, [this] { return digest_ || error_; });
  if (error_) return core::fail(*error_);
  return *digest_;
}

void TrailingSha256::run() {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  core::PageBuffer block(kHashBlock);
  std::unique_lock lock(m_);
  auto fail = [&](std::string text) {
    error_ = std::move(text);
    done_.notify_all();
  };
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(std::strerror(ENOMEM));
  for (;;) {
    if (stop_) return;
    // finish() may set an end below what is already hashed; the test keeps the unsigned
    // subtraction from wrapping.
    std::uint64_t ready = written_ > hashed_ ? written_ - hashed_ : 0;
    if (final_ && hashed_ >= written_) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &length);
      digest_ = hashed_ == written_ ? hex_of(digest, length) : std::string();
      done_.notify_all();
      return;
    }
    if (ready < kHashBlock && !final_) {
      reader_waits_ = true;
      // A stray wake-up is harmless, as the loop checks everything again.
      more_.wait(lock);
      reader_waits_ = false;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ready, kHashBlock));
    std::uint64_t at = hashed_;
    lock.unlock();
    ssize_t got;
    do {
      got = ::pread(fd_, block.data(), n, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    int err = errno;
    if (got > 0) EVP_DigestUpdate(ctx.get(), block.bytes(), static_cast<std::size_t>(got));
    lock.lock();
    if (got < 0) return fail(std::strerror(err));
    if (got == 0) {
      // The file is shorter than what was written to it: no digest.
      digest_ = std::string();
      done_.notify_all();
      return;
    }
    // pread may return less than asked, so the next read starts after what really came.
    hashed_ += static_cast<std::uint64_t>(got);
  }
}

}  // namespace downloads
