#include "platform/gtk/after_predecessor.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::gtk {
namespace {

struct Wait {
  int fd;
  std::function<void()> then;
  guint watch = 0, timer = 0;
};

// Ends the wait: drops both sources, then goes on.
void end_wait(Wait* wait) {
  if (wait->watch) g_source_remove(wait->watch);
  if (wait->timer) g_source_remove(wait->timer);
  auto then = std::move(wait->then);
  delete wait;
  then();
}

gboolean on_socket(gint fd, GIOCondition, gpointer data) {
  char buffer[1];
  // A byte is the go-ahead of the predecessor's guard; the end of the
  // socket or an error means that the predecessor is gone.
  ssize_t got = ::recv(fd, buffer, 1, MSG_DONTWAIT);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  auto* wait = static_cast<Wait*>(data);
  wait->watch = 0;  // removed by returning G_SOURCE_REMOVE
  end_wait(wait);
  return G_SOURCE_REMOVE;
}

gboolean on_limit(gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  wait->timer = 0;
  end_wait(wait);
  return G_SOURCE_REMOVE;
}

}  // namespace

void after_predecessor(int fd, std::chrono::seconds limit, std::function<void()> then) {
  auto* wait = new Wait{fd, std::move(then)};
  wait->watch = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_socket, wait);
  wait->timer = g_timeout_add_seconds(static_cast<guint>(limit.count()), on_limit, wait);
}

}  // namespace platform::gtk
