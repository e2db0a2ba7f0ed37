#pragma once
// The window commands a page may call as "plugin:window|NAME": reading and
// changing its window (title, size, focus, full screen, minimize, close ...).
// Every command takes an optional "label" argument naming the window to act
// on; without it the command acts on the calling window.
//
//   title, inner_size, outer_size, is_fullscreen, is_minimized, is_focused,
//   get_all_windows                        queries
//   set_title {value: text}, set_size {value: {width, height}},
//   set_fullscreen {value: boolean}, set_focus, minimize, unminimize,
//   maximize, unmaximize, show, hide, close, destroy     changes (answer null)
//
// Whether a page may call a command at all is the command gate's decision,
// made before these run.
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace window_commands {

// Starts `command` for the call as a task and returns true; false (and no
// reply) when this build has no window command of that name.
bool run(platform::App& app, const platform::Call& call, const std::string& command);

// The command names answered, in byte order.
std::vector<std::string> names();

}  // namespace window_commands
