#pragma once
// A buffer for large reads from files, starting on a page boundary. The
// kernel copies from the page cache into such a buffer at full speed; into
// one that starts a few bytes past a boundary (where a fresh process's
// 1 MiB std::vector lands) the same copy is several times slower.
#include <cstddef>
#include <memory>
#include <span>

namespace core {

class PageBuffer {
 public:
  // `size` bytes (at least 1), uninitialised; throws std::bad_alloc.
  explicit PageBuffer(std::size_t size);

  char* data() const { return bytes_.get(); }
  unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(bytes_.get()); }
  std::size_t size() const { return size_; }
  std::span<char> span() const { return {bytes_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> bytes_;
  std::size_t size_;
};

}  // namespace core
