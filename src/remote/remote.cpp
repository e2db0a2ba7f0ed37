#include "remote/remote.hpp"

namespace remote {

std::shared_ptr<Remote> Remote::create(platform::App& app, std::string base, const std::string& downloads_base) {
  auto remote = std::make_shared<Remote>();
  remote->base_ = std::move(base);
  remote->jar_ = SessionJar::load(app.keychain(), app.config().identifier,
                                 {remote->base_, downloads_base});
  remote->client_ = std::make_unique<core::http::Client>(core::http::Settings{kUserAgent, remote->jar_});
  return remote;
}

}  // namespace remote
