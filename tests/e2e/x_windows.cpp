// The application's top-level windows as the X server sees them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace e2e {

namespace {

template <class F>
void each_shown_window(Display* d, F f) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      f(children[i], std::string(name));
      XFree(name);
    }
  }
  if (children) XFree(children);
}

}  // namespace

std::vector<std::string> x_window_titles(const std::string& display, const std::string& xauthority) {
  setenv("XAUTHORITY", xauthority.c_str(), 1);
  std::vector<std::string> titles;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return titles;
  each_shown_window(d, [&](Window, const std::string& title) { titles.push_back(title); });
  XCloseDisplay(d);
  return titles;
}

bool x_close_window(const std::string& display, const std::string& xauthority, const std::string& title) {
  setenv("XAUTHORITY", xauthority.c_str(), 1);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool sent = false;
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom remove = XInternAtom(d, "WM_DELETE_WINDOW", False);
  each_shown_window(d, [&](Window w, const std::string& name) {
    if (name != title) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(remove);
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(d, w, False, NoEventMask, &event) != 0 || sent;
  });
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace e2e
