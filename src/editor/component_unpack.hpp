#pragma once
// Unpacking a downloaded component package into the component root and
// swapping it in as "current". Blocking file work: run it on the blocking pool.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace components {

// Checks the package's component.json against `id`, `version`, this build's
// target and plugin level, fills root/.unpacking from the archive (the
// permission bits of recorded Unix modes kept but for others' and the group's
// write, 644 when none, everything under bin/ made executable), checks the
// runtime and launcher files are there, and swaps .unpacking in as "current"
// through ".old". Every failure removes .unpacking.
core::Status unpack(const std::filesystem::path& root, const std::string& id, const std::string& version,
                    const std::filesystem::path& package);

}  // namespace components
