// Window commands granted by hand: the settings window may set its own title.
// The launcher's window commands follow from the family's default set.
#include "context/acl_tables.hpp"

namespace context {

void add_core_window_grants(GrantPlan& plan) { plan.grant("plugin:window|set_title", Group::AppSettings); }

}  // namespace context
