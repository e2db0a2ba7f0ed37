// recent.json, the editor's recent-games list.
#include "editor/kiv/recent.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<kiv::Recent> list = kiv::parse_recent(fuzz::text(data, size));
  // The list as written reads back the same.
  core::Json written = core::Json::array();
  for (const kiv::Recent& entry : list) written.push_back(kiv::recent_json(entry));
  FUZZ_CHECK(kiv::parse_recent(core::pretty(written)) == list);
  return 0;
}
