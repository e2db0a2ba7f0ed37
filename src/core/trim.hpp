#pragma once
// Text without the ASCII white space (space, tab, line feed, carriage
// return, form feed, vertical tab) at either end.
#include <string_view>

namespace core {

inline std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace core
