#pragma once
// Reading ZIP archives from disk with libzip: the archive and its entries as
// owning handles.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace core::zip {

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens an archive read-only; entries are streamed from the file, never held
// in memory. The error is the system's text when the file cannot be opened; a
// file that is not a ZIP archive gives a null archive.
Result<Archive> open_read(const std::filesystem::path& path);

// The Unix mode (file type and permission bits) that the archive recorded for
// an entry; none when it recorded none.
std::optional<std::uint32_t> unix_mode(zip_t* archive, zip_uint64_t index);

}  // namespace core::zip
