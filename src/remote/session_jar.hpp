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
#include <set>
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
  // gives an empty jar. When no keyring answers, the jar starts empty in
  // memory and the keyring is tried again at the next change (a start at
  // login may come before the keyring is up). `origins` are the origins
  // (scheme://host[:port]) that cookies are sent to and taken from.
  // `keychain` may be null (memory only). The keyring is read on the
  // blocking pool (never on the main thread, where a keyring prompt would
  // freeze the windows); the jar's operations wait for that read, which keeps
  // the jar and the keychain alive while it runs. When the pool cannot start
  // a thread, load() reads the keyring itself before it returns.
  static std::shared_ptr<SessionJar> load(std::shared_ptr<platform::Keychain> keychain, std::string service,
                                          std::vector<std::string> origins);

  // Takes the Set-Cookie values of an answer from `url`: name=value pairs are
  // stored, an empty value or a "Max-Age=0" attribute removes the name. No
  // other attribute is looked at; cookies do not expire. The keyring item is
  // rewritten only when the jar changed, and deleted when the jar is empty.
  // When the keyring has not answered yet, a change first reads it again: the
  // stored cookies, less those removed since, join the jar under the ones set
  // since, and the whole is written.
  void set_cookies(const std::vector<std::string>& values, const std::string& url) override;

  // "a=1; b=2" in name order for a request to `url`; none when the jar is
  // empty or `url` is not one of the jar's origins.
  std::optional<std::string> cookies(const std::string& url) override;

  std::map<std::string, std::string> entries() const;
  // False while no keyring has answered: the jar is kept in memory only.
  bool persisted() const;

 private:
  SessionJar(std::shared_ptr<platform::Keychain> keychain, std::string service, std::vector<std::string> origins)
      : keychain_(std::move(keychain)), service_(std::move(service)), origins_(std::move(origins)) {}
  bool serves(const std::string& url) const;
  // Reads the keyring item into the jar (lock held): true when a keyring
  // answered. Cookies set or removed while none had answered win over the
  // stored ones.
  bool read_keyring_locked();

  std::shared_ptr<platform::Keychain> keychain_;
  std::string service_;
  std::vector<std::string> origins_;
  mutable std::mutex m_;
  std::map<std::string, std::string> jar_;
  bool answered_ = false;            // a keyring has answered; the jar is kept there
  std::set<std::string> forgotten_;  // names removed before it answered
  std::shared_future<void> loaded_;
};

// The origin (scheme://host[:port], default ports left out) of a URL, or none.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace remote
