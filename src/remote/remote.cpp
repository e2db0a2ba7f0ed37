/*
 * Sets up the shared HTTP client with its cookie jar, and stamps the spill settings and size limit
 * on requests whose answers are collected.
 */
#include "remote/remote.hpp"

namespace remote {

std::shared_ptr<Remote> Remote::create(platform::App& app, std::string base, const std::string& downloads_base) {
  auto remote = std::make_shared<Remote>();
  remote->base_ = std::move(base);
  remote->jar_ = SessionJar::load(app.keychain(), app.config().identifier,
                                 {remote->base_, downloads_base});
  // The jar must be loaded by now: the client shares it.
  remote->client_ = std::make_unique<core::http::Client>(core::http::Settings{kUserAgent, remote->jar_});
  if (auto cache = app.cache_dir()) {
    remote->spill_folder_ = *cache;
    remote->spill_budget_ = std::make_shared<core::SpillBudget>(*cache);
  }
  return remote;
}

// The limit is read at this call, so a later set_body_limit() does not change a request already
// readied.
core::http::Request Remote::collected(core::http::Request request) const {
  request.spill_folder = spill_folder_;
  request.spill_budget = spill_budget_;
  request.body_limit = body_limit_;
  return request;
}

}  // namespace remote
