/*
 * Writes the autostart entry and reads the mount table. Both depend on the order of their steps:
 * an executable is quoted as an argument before the whole Exec value is escaped, and a mount line
 * is split at white space before its fields are decoded, since a decoded space would split a path
 * in two.
 */
#include "platform/desktop_entry.hpp"

#include <cctype>
#include <sstream>

namespace platform {

namespace {

// Desktop entry string values escape the backslash and control characters.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Decodes the \ooo escapes that the kernel writes for space, tab, newline
// and backslash in mount table fields.
std::string unescape_octal(std::string_view field) {
  auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal
    // digits after it is kept as it is.
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  bool plain = !arg.empty();
  for (char c : arg) {
    // The cast is needed because isalnum() is undefined for negative values, which the bytes of
    // UTF-8 text can have as plain char.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' ||
          c == ',' || c == ':' || c == '@')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single percent sign would start a field code such as %f.
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string autostart_entry(std::string_view name, std::string_view executable) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += escape_value(name);
  out += "\nExec=";
  // Two layers of escaping: a$b is quoted as "a\$b", and escape_value() then makes it "a\\$b".
  out += escape_value(exec_argument(executable) + " --at-login");
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<Mount> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::istringstream line{std::string(text.substr(start, end - start))};
    start = end + 1;
    std::vector<std::string> fields;
    for (std::string f; line >> f;) fields.push_back(f);
    std::size_t dash = 0;
    // The number of optional fields varies, so the lone dash is searched for from index 6. In "21
    // 1 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw" it is at 7, with the type at 8 and the source
    // at 9.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= fields.size()) continue;
    out.push_back({unescape_octal(fields[dash + 2]), unescape_octal(fields[4]), fields[dash + 1]});
  }
  return out;
}

}  // namespace platform
