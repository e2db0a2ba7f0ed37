// A real pointer click through the XTest extension.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdlib.h>

#include <string>

namespace e2e {

bool x_click(const std::string& display, const std::string& xauthority, int x, int y) {
  setenv("XAUTHORITY", xauthority.c_str(), 1);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, 20);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace e2e
