#pragma once
// Texts of the freedesktop formats the shell writes or reads: the autostart
// entry, and the mount table of /proc/self/mountinfo.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument of a desktop entry's Exec key, quoted when it needs to be.
std::string exec_argument(std::string_view arg);

// The autostart entry that starts `executable` with "--at-login".
std::string autostart_entry(std::string_view name, std::string_view executable);

struct Mount {
  std::string source;       // the device (or the file system's name)
  std::string mount_point;  // with the table's octal escapes decoded
  std::string fs_type;
};

// The mounts listed in a mountinfo text, in order; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);

}  // namespace platform
