/*
 * Builds the Service that queries and downloads need from the shared remote::Remote, failing while
 * there is none.
 */
#include "editor/components.hpp"
#include "remote/remote.hpp"

namespace components {

core::Result<Service> service_of(platform::App& app) {
  std::shared_ptr<remote::Remote> remote = app.state<remote::Remote>();
  if (!remote) return core::fail("The connection to the site isn't set up yet.");
  return Service{remote->base(), &remote->client()};
}

}  // namespace components
