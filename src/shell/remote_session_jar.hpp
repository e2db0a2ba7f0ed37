#pragma once
// The session cookies of the shared HTTP client, kept in the user's keyring
// so the user stays signed in across restarts.
//
// Cookies go only to the service's own origins (the remote base and the
// download host) and are taken only from their answers: a cookie of the
// user's session never reaches another host, and no other host can change
// the session.
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "platform/services.hpp"

namespace remote {

// The keyring item's account name.
inline constexpr const char* kSessionAccount = "session";

class SessionJar : public core::http::CookieStore {
 public:
  // Reads the jar from the keyring item (service `service`, account
  // "session"). A missing item or one that is not a JSON object of strings
  // gives an empty jar; when no keyring answers, the jar lives in memory
  // only and is never written. `origins` are the origins (scheme://host[:port])
  // that cookies are sent to and taken from. `keychain` may be null (memory only).
  // The keyring is read on the blocking pool (never on the main thread,
  // where a keyring prompt would freeze the windows); the jar's operations
  // wait for that read.
  static std::shared_ptr<SessionJar> load(platform::Keychain* keychain, std::string service,
                                          std::vector<std::string> origins);

  // Takes the Set-Cookie values of an answer from `url`: name=value pairs are
  // stored, an empty value or a "Max-Age=0" attribute removes the name. No
  // other attribute is looked at; cookies do not expire. The keyring item is
  // rewritten only when the jar changed, and deleted when the jar is empty.
  void set_cookies(const std::vector<std::string>& values, const std::string& url) override;

  // "a=1; b=2" in name order for a request to `url`; none when the jar is
  // empty or `url` is not one of the jar's origins.
  std::optional<std::string> cookies(const std::string& url) override;

  std::map<std::string, std::string> entries() const;
  // False when no keyring answered at load: the jar is kept in memory only.
  bool persisted() const;

 private:
  SessionJar(platform::Keychain* keychain, std::string service, std::vector<std::string> origins)
      : keychain_(keychain), service_(std::move(service)), origins_(std::move(origins)) {}
  bool serves(const std::string& url) const;
  void read_keyring();

  platform::Keychain* keychain_;
  std::string service_;
  std::vector<std::string> origins_;
  mutable std::mutex m_;
  std::map<std::string, std::string> jar_;
  std::shared_future<void> loaded_;
};

// The origin (scheme://host[:port], default ports left out) of a URL, or none.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace remote
