#pragma once
// A restarted program's wait for the one that started it (see
// platform/successor.hpp), on the GTK main loop.
#include <chrono>
#include <functional>

namespace platform::gtk {

// Runs `then` on the main loop once the predecessor has ended its work, that
// is once a byte arrives on the socket `fd` (its guard's go-ahead) or the
// socket reaches its end or fails, or when `limit` has passed without that,
// so a predecessor that hangs cannot keep this program from starting.
// Leaves `fd` open for the report that follows the setup. Main thread only.
void after_predecessor(int fd, std::chrono::seconds limit, std::function<void()> then);

}  // namespace platform::gtk
