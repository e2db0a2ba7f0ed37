/*
 * Moves a response's body to the heap and wraps it in GBytes whose free function deletes that
 * holder.
 */
#include "platform/gtk/memory_body.hpp"

#include <memory>
#include <string>
#include <utility>

namespace platform::gtk {

GBytes* take_memory_body(SchemeResponse& response) {
  if (response.body_pages) {
    auto* pages = new std::shared_ptr<const core::PageBuffer>(std::move(response.body_pages));
    response.body_pages = nullptr;
    return g_bytes_new_with_free_func(
        (*pages)->data(), (*pages)->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const core::PageBuffer>*>(p); }, pages);
  }
  // Moved to the heap before data() is taken, since a short string keeps its characters inside the
  // object itself.
  auto* body = new std::string(std::move(response.body));
  response.body.clear();
  return g_bytes_new_with_free_func(body->data(), body->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, body);
}

}  // namespace platform::gtk
