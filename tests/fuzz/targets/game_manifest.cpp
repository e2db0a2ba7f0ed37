// zephub.manifest.json of a game package, and the names its files are
// served under.
#include "fuzz_support.hpp"
#include "library/names.hpp"
#include "library/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto manifest = games::read_manifest(text);
  if (!manifest) return 0;
  // The expected id and version come from the same text, so inputs are not turned away merely for
  // naming a different game.
  auto package = games::Package::parse(text, manifest->id, manifest->version);
  if (!package) return 0;
  FUZZ_CHECK(games::valid_id(package->path) && games::inside(package->entry));
  // The results are dropped; these lookups only have to finish without crashing, for the package's
  // own entry as well as fixed names.
  for (const std::string& name : {package->entry, std::string("dist/a.js"), std::string("game.html"),
                                  manifest->id + "/x", std::string("zephub.manifest.json")}) {
    (void)package->served_as(name);
  }
  return 0;
}
