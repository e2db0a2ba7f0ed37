// The path checks of everything that serves, stores or unpacks files, on a
// request URI and its decoded path, and on the text as a name.
#include "fuzz_support.hpp"
#include "library/assemble.hpp"
#include "library/names.hpp"
#include "library/unpack.hpp"
#include "core/paths.hpp"
#include "protocol/target.hpp"

namespace {

// What every accepted relative path must not be: rooted, or climbing out.
void check_relative(std::string_view path) {
  FUZZ_CHECK(path.empty() || path.front() != '/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    FUZZ_CHECK(path.substr(start, end - start) != "..");
    start = end + 1;
  }
}

void check_name(std::string_view name) {
  if (core::plain_relative(name)) check_relative(name);
  if (games::inside(name)) {
    FUZZ_CHECK(core::plain_relative(name));
    check_relative(name);
  }
  if (auto served = played::served_name(name)) check_relative(*served);
  if (games::valid_id(name)) FUZZ_CHECK(games::valid_version(name));
  if (games::valid_version(name)) FUZZ_CHECK(name != "." && name != ".." && name.find('/') == name.npos);
  (void)core::safe_entry_name(name);
  (void)core::content_type(name);
  (void)played::encode_segments(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  check_name(text);
  protocol::Target target = protocol::target_of(text);
  FUZZ_CHECK(!target.raw_path.empty());
  check_name(target.decoded_path);
  if (!target.decoded_path.empty() && target.decoded_path.front() == '/') {
    check_name(std::string_view(target.decoded_path).substr(1));
  }
  return 0;
}
