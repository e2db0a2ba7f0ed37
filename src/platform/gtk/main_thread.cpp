/*
 * Remembers the main thread's id and carries posted work to the default main context as one-shot
 * sources.
 */
#include "platform/gtk/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace platform::gtk {

namespace {
std::thread::id g_main_id;
bool g_adopted = false;

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void adopt_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_adopted = true;
}

bool on_main_thread() { return g_adopted && std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> work) {
  // Default priority rather than idle keeps the work ahead of redraws; `drop` frees the copy once
  // the source is gone.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

}  // namespace platform::gtk
