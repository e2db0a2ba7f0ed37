// Real pointer clicks through the XTest extension.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace e2e {

// Resolves every held key before sending anything, so a false return, for a display that won't
// open or a key name without a keycode, means no input was injected.
bool x_click(const std::string& display, const std::string& xauthority, int x, int y, unsigned button,
             const std::vector<std::string>& held, int times) {
  // Xlib reads this variable while connecting, so it must be set before XOpenDisplay; it stays set
  // for the whole process.
  setenv("XAUTHORITY", xauthority.c_str(), 1);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  std::vector<KeyCode> keys;
  for (const auto& name : held) {
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode key = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (key == 0) {
      XCloseDisplay(d);
      return false;
    }
    keys.push_back(key);
  }
  // Screen -1 means the one the pointer is on; CurrentTime is 0, so no delay.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  for (KeyCode key : keys) XTestFakeKeyEvent(d, key, True, CurrentTime);
  for (int i = 0; i < times; ++i) {
    // Presses of one double-click come well within its interval.
    XTestFakeButtonEvent(d, button, True, i == 0 ? CurrentTime : 60);
    // Delays are in milliseconds and add up: with times 2, the presses are 20 + 60 = 80 ms apart.
    XTestFakeButtonEvent(d, button, False, 20);
  }
  for (KeyCode key : keys) XTestFakeKeyEvent(d, key, False, 20);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace e2e
