#pragma once
// The fuzz targets built into the replay program, by name. The table is
// generated from the files in targets/ (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

struct ReplayTarget {
  std::string_view name;
  int (*test_one_input)(const std::uint8_t* data, std::size_t size);
};

std::span<const ReplayTarget> replay_targets();

}  // namespace fuzz
