// The ZIP reader: an archive file opened and every entry read, as the
// unpackers do (at most 64 MiB in all per input).
#include <zip.h>

#include "core/zip_reader.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::TempDir scratch;
  const std::filesystem::path file = scratch.path() / "archive.zip";
  fuzz::write_file(file, fuzz::text(data, size));
  auto opened = core::zip::open_read(file);
  if (!opened || !*opened) return 0;
  zip_t* za = opened->get();
  std::uint64_t budget = 64 << 20;
  static char buffer[1 << 16];
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count && budget > 0; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    (void)zip_stat_index(za, index, 0, &st);
    (void)zip_get_name(za, index, 0);
    core::zip::Entry entry(zip_fopen_index(za, index, 0));
    if (!entry) continue;
    zip_int64_t n;
    while (budget > 0 && (n = zip_fread(entry.get(), buffer, sizeof buffer)) > 0) {
      budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
    }
  }
  return 0;
}
