#pragma once
// The remote site: its base URL and the one HTTP client of the application,
// whose cookie store is the session jar.
#include <memory>
#include <string>

#include "core/http.hpp"
#include "platform/app.hpp"
#include "remote/session_jar.hpp"

namespace remote {

// The user agent of every request of the application.
inline constexpr const char* kUserAgent = "Zephrin-Desktop/0.4.0";

class Remote {
 public:
  // Loads the session jar from the keyring of `app` (service: the
  // application identifier) and builds the shared client. `base` never ends
  // in '/'. Cookies are exchanged with the origins of `base` and of
  // `downloads_base` (the download host) only.
  static std::shared_ptr<Remote> create(platform::App& app, std::string base, const std::string& downloads_base);

  const std::string& base() const { return base_; }
  core::http::Client& client() const { return *client_; }
  SessionJar& jar() const { return *jar_; }

 private:
  std::string base_;
  std::shared_ptr<SessionJar> jar_;
  std::unique_ptr<core::http::Client> client_;
};

}  // namespace remote
