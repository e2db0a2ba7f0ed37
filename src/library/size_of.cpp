/*
 * Adds up the lstat sizes of a folder's entries, calling itself for each subfolder.
 */
#include "library/size_of.hpp"

#include <sys/stat.h>

namespace games {

namespace fs = std::filesystem;

std::uint64_t size_of(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    // lstat reports a link to a folder as a link, so the recursion cannot run in circles through
    // links.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += size_of(it->path());
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace games
