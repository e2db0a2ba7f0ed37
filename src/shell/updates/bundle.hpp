#pragma once
// Installing an update bundle: a ZIP archive of the application's installed
// files. It is unpacked into a fresh folder beside the installed one, and the
// two folders are then swapped in one step, so the installation is always
// either the old one or the new one, whole.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace updates {

// Replaces the folder `installed` with the bundle's files. The bundle must
// hold `required` (the program's own file name) as a file. The error is the
// system's or the archive's text; on failure `installed` is left as it was.
core::Status install_bundle(std::string_view zip_bytes, const std::filesystem::path& installed,
                            const std::string& required);

}  // namespace updates
