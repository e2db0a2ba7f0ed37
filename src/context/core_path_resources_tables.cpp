// The core path and resources families; every command is in its default set.
#include "context/acl_tables.hpp"

namespace context {

// Registers two manifests, each under the key that the default set of the "core" manifest refers
// to, as in "core:path:default". No grants are made here.
void add_core_path_resources_tables(ManifestMap& manifests) {
  // Both lists have eight entries in different orders. Look out for "resolve" and
  // "resolve_directory": they are separate commands, and each needs its own "allow-" member.
  manifests.emplace("core:path", rule_manifest(
                                     {
                                         "basename",
                                         "dirname",
                                         "extname",
                                         "is_absolute",
                                         "join",
                                         "normalize",
                                         "resolve",
                                         "resolve_directory",
                                     },
                                     {
                                         "allow-resolve-directory",
                                         "allow-resolve",
                                         "allow-normalize",
                                         "allow-join",
                                         "allow-dirname",
                                         "allow-extname",
                                         "allow-basename",
                                         "allow-is-absolute",
                                     }));

  // Here the family has a single command, so one member makes up its whole default set.
  manifests.emplace("core:resources", rule_manifest({"close"}, {"allow-close"}));
}

}  // namespace context
