/*
 * Allocates more than asked and hands out the first page boundary inside, so the memory is freed
 * through allocation_, not data_.
 */
#include "core/page_buffer.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace core {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t wanted = size == 0 ? 1 : size;
  // Keeps wanted + page - 1 below from wrapping round to a tiny allocation.
  if (wanted > SIZE_MAX - page) throw std::bad_alloc();
  allocation_.reset(static_cast<char*>(std::malloc(wanted + page - 1)));
  if (!allocation_) throw std::bad_alloc();
  auto at = reinterpret_cast<std::uintptr_t>(allocation_.get());
  // Rounds up to a multiple of the page size, a power of two: with 4096, 0x1010 becomes 0x2000.
  data_ = reinterpret_cast<char*>((at + page - 1) & ~static_cast<std::uintptr_t>(page - 1));
}

// The allocation keeps its address, so data_ stays valid in the new owner.
PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : allocation_(std::move(other.allocation_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  allocation_ = std::move(other.allocation_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void PageBuffer::Free::operator()(char* p) const { std::free(p); }

}  // namespace core
