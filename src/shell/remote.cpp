/*
 * Works out the download base, from the environment unless that value is unset or blank, and
 * builds the Remote with its cookie jar and HTTP client. Trailing slashes are stripped from the
 * base, so "a//" becomes "a".
 */
#include "shell/remote.hpp"

#include <cstdlib>

namespace remote {

std::string downloads_base() {
  std::string base = ZEPHRIN_DOWNLOADS_DEFAULT;
  if (const char* env = std::getenv("ZEPHRIN_DOWNLOADS_URL")) {
    std::string_view value(env);
    if (value.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) base = value;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::shared_ptr<Remote> Remote::create(platform::App& app, std::string base) {
  auto remote = std::make_shared<Remote>();
  remote->base_ = std::move(base);
  remote->jar_ = SessionJar::load(&app.keychain(), app.config().identifier, {remote->base_, downloads_base()});
  // The client takes the jar in its settings, so the jar has to be loaded first.
  remote->client_ = std::make_unique<core::http::Client>(core::http::Settings{kUserAgent, remote->jar_});
  return remote;
}

}  // namespace remote
