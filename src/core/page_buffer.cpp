#include "core/page_buffer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace core {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* p = nullptr;
  if (::posix_memalign(&p, page, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  bytes_.reset(static_cast<char*>(p));
}

void PageBuffer::Free::operator()(char* p) const { std::free(p); }

}  // namespace core
