#pragma once
// The system's own sentence for an errno value ("No such file or directory"),
// as failures that come from a system call are reported.
#include <cstring>
#include <string>

namespace core {

inline std::string system_text(int code) { return std::strerror(code); }

}  // namespace core
