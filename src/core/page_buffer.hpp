#pragma once
// A buffer for large reads from files, starting on a page boundary. The
// kernel copies from the page cache into such a buffer at full speed; into
// one that starts a few bytes past a boundary (where a fresh process's
// 1 MiB std::vector lands) the same copy is several times slower.
//
// The memory is an ordinary allocation a page larger than asked, aligned
// inside: the allocator hands the memory of a freed buffer to the next one of
// its size. (An aligned allocation of that size comes fresh from the system
// each time, and a read then faults its pages in one by one.)
#include <cstddef>
#include <memory>
#include <span>

namespace core {

class PageBuffer {
 public:
  // `size` bytes (at least 1), uninitialised; throws std::bad_alloc.
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;

  char* data() const { return data_; }
  unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(data_); }
  std::size_t size() const { return size_; }
  std::span<char> span() const { return {data_, size_}; }

  // Keeps only the first `size` bytes (a read that came up short); a size
  // past the current one changes nothing. The memory stays where it is.
  void shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> allocation_;
  char* data_ = nullptr;  // the first page boundary in the allocation
  std::size_t size_;
};

}  // namespace core
