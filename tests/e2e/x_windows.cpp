// The application's top-level windows as the X server sees them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace e2e {

namespace {

// A window can go away between the listing and a question about it (the
// application closes it meanwhile): the question then fails, and Xlib's own
// handler would end the test program.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Xlib takes no authority file as an argument; it reads XAUTHORITY while connecting, so the
// variable must be set before XOpenDisplay. Both the variable and the error handler apply to the
// whole process and stay in place afterwards. The result is null when the connection fails;
// otherwise the caller closes it.
Display* open_display(const std::string& display, const std::string& xauthority) {
  setenv("XAUTHORITY", xauthority.c_str(), 1);
  XSetErrorHandler(ignore_errors);
  return XOpenDisplay(display.c_str());
}

// The window's title: _NET_WM_NAME (UTF-8), which GTK sets, else WM_NAME.
bool title_of(Display* d, Window w, std::string& title) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length 1024 counts 32-bit units, so at most 4096 bytes of title are read and a longer one
  // is cut. A property of another type still gives Success, with a buffer that holds no title,
  // hence the check of type and the XFree on the fallback path.
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return true;
  }
  if (data) XFree(data);
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return false;
  title = name;
  XFree(name);
  return true;
}

// Calls f only for direct children of the root that are viewable and have a title. A window that
// vanished after XQueryTree makes XGetWindowAttributes return zero and is skipped like an unmapped
// one.
template <class F>
void each_shown_window(Display* d, F f) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    std::string title;
    if (title_of(d, children[i], title)) f(children[i], title);
  }
  if (children) XFree(children);
}

}  // namespace

std::vector<std::string> x_window_titles(const std::string& display, const std::string& xauthority) {
  std::vector<std::string> titles;
  Display* d = open_display(display, xauthority);
  if (!d) return titles;
  each_shown_window(d, [&](Window, const std::string& title) { titles.push_back(title); });
  XCloseDisplay(d);
  return titles;
}

bool x_close_window(const std::string& display, const std::string& xauthority, const std::string& title) {
  Display* d = open_display(display, xauthority);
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
    // With several windows of the same title each gets the message, and one success is enough for
    // true. That tells only that the request was sent: the application may close the window later
    // or not at all.
    sent = XSendEvent(d, w, False, NoEventMask, &event) != 0 || sent;
  });
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

bool x_unmap_window(const std::string& display, const std::string& xauthority, const std::string& title) {
  Display* d = open_display(display, xauthority);
  if (!d) return false;
  bool found = false;
  each_shown_window(d, [&](Window w, const std::string& name) {
    if (name != title) return;
    // Unlike the WM_DELETE_WINDOW message, this hides the window without asking the application.
    // The return value reports a title match, not that the server carried out the unmapping.
    XUnmapWindow(d, w);
    found = true;
  });
  XFlush(d);
  XCloseDisplay(d);
  return found;
}

}  // namespace e2e
