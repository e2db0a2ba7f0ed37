#pragma once
// Whole-file reads and atomic replacement of files.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

namespace fs = std::filesystem;

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path);

// Writes `bytes` to a temporary file beside `target` (named ".{pid}.{n}.part"),
// flushes it to disk and renames it over `target`, so a reader sees either the
// old file or the new one, never a part. The temporary file is removed on
// failure. The error is the system's own text.
Status write_atomic(const fs::path& target, std::string_view bytes);

// The same, with `write` putting the content into the temporary file's
// open descriptor; its error ends the attempt.
Status write_atomic_with(const fs::path& target, const std::function<Status(int fd)>& write);

// A fresh temporary name in `dir`: ".{pid}.{n}.part", n counting up per process.
fs::path temporary_name(const fs::path& dir);

// Creates `dir` with all missing parents; the error is the system's text.
Status create_dirs(const fs::path& dir);

// Removes a file or folder tree, ignoring every error.
void remove_quietly(const fs::path& path);

}  // namespace core
