#pragma once
// The remote site: its base URL and the one HTTP client of the application,
// whose cookie store is the session jar.
#include <atomic>
#include <cstdint>
#include <filesystem>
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

  // Readies a request whose answer is collected whole (forwarded answers,
  // the played store's fills): a body past core::http::kCollectedInMemory
  // bytes goes to an unnamed file in the application's cache folder, all
  // such files together within one core::SpillBudget of that folder's disk;
  // one that the disk has no room for goes on in memory, within that
  // budget's share of memory (core::kSpillInMemory for all together), and a
  // body past body_limit() or past that share ends the transfer.
  core::http::Request collected(core::http::Request request) const;
  // The most bytes of a collected body: 4 GiB unless changed.
  std::uint64_t body_limit() const { return body_limit_; }
  void set_body_limit(std::uint64_t bytes) { body_limit_ = bytes; }

 private:
  std::string base_;
  std::filesystem::path spill_folder_;
  std::shared_ptr<core::SpillBudget> spill_budget_;
  std::atomic<std::uint64_t> body_limit_{core::http::kMostCollected};
  std::shared_ptr<SessionJar> jar_;
  std::unique_ptr<core::http::Client> client_;
};

}  // namespace remote
