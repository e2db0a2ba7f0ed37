#pragma once
// A response's body held in memory, handed to GLib without a copy.
#include <glib.h>

#include "platform/types.hpp"

namespace platform::gtk {

// The bytes of `response.body_pages`, or else of `response.body`, as GBytes
// that own them: the memory is released with the last reference. The
// response is left without a body in memory.
GBytes* take_memory_body(SchemeResponse& response);

}  // namespace platform::gtk
