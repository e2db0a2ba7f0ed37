// The ZIP reader: an archive read from memory and from a file, and every
// entry read as the unpackers do. Whatever the input, both readings agree,
// the directory stays within the reader's limits and no entry yields more
// than the size its directory record declares.
#include <memory>

#include "core/zip_reader.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  auto archive = core::zip::Archive::from_bytes(bytes);

  test_support::TempDir scratch;
  const std::filesystem::path file = scratch.path() / "archive.zip";
  fuzz::write_file(file, bytes);
  auto from_file = core::zip::Archive::open(file);
  FUZZ_CHECK(archive.ok() == from_file.ok());
  if (!archive) return 0;
  FUZZ_CHECK(archive->entries().size() == from_file->entries().size());
  FUZZ_CHECK(archive->entries().size() <= core::zip::kMostEntries);

  static char buffer[1 << 16];
  std::uint64_t declared = 0;
  for (std::size_t index = 0; index < archive->entries().size(); ++index) {
    const core::zip::Entry& entry = archive->entries()[index];
    declared += entry.size;
    FUZZ_CHECK(declared <= core::zip::kMostTotalBytes);
    auto reader = archive->open_entry(index);
    if (!reader) continue;
    std::uint64_t got = 0;
    for (;;) {
      auto n = reader->read(std::span<char>(buffer, sizeof buffer));
      if (!n || *n == 0) break;
      got += *n;
      FUZZ_CHECK(got <= entry.size);
    }
  }
  return 0;
}
