// The session jar kept in the real Secret Service of the test session
// (gnome-keyring, started by scripts/run-tests.sh): what one jar stores, a new
// jar reads back, and the item goes away when the jar is emptied.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/system_services.hpp"
#include "remote/session_jar.hpp"

namespace {

// What `secret-tool` finds for the item, looked up apart from the
// application's own keyring code; none when there is no such item.
std::optional<std::string> lookup(const std::string& service) {
  std::string command = "secret-tool lookup service '" + service + "' account session 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

TEST(SessionJarKeyring, StoresReadsBackAndRemovesTheItemWhenEmpty) {
  const std::string service = "dev.zephrin.e2e-jar." + std::to_string(::getpid());
  const std::string site = "http://127.0.0.1:4100";
  const std::string url = site + "/api/me";
  auto keychain = std::make_shared<platform::gtk::SecretKeychain>();
  // The keyring is never used on the main thread.
  std::async(std::launch::async, [&] {
    ASSERT_TRUE(keychain->get(service, "session")) << "no Secret Service in this session";
    auto first = remote::SessionJar::load(keychain, service, {site});
    ASSERT_TRUE(first->persisted());
    EXPECT_TRUE(first->entries().empty());
    first->set_cookies({"zs=ada-7; Path=/; HttpOnly", "theme=dark"}, url);
    EXPECT_EQ(lookup(service).value_or("<none>"), R"({"theme":"dark","zs":"ada-7"})");

    auto second = remote::SessionJar::load(keychain, service, {site});
    EXPECT_EQ(second->cookies(url).value_or("<none>"), "theme=dark; zs=ada-7");
    second->set_cookies({"theme=; Path=/"}, url);
    EXPECT_EQ(lookup(service).value_or("<none>"), R"({"zs":"ada-7"})");
    second->set_cookies({"zs=x; Max-Age=0"}, url);
    EXPECT_TRUE(second->entries().empty());
    EXPECT_EQ(lookup(service), std::nullopt);

    auto third = remote::SessionJar::load(keychain, service, {site});
    EXPECT_TRUE(third->persisted());
    EXPECT_EQ(third->cookies(url), std::nullopt);
    (void)keychain->remove(service, "session");
  }).get();
}

}  // namespace
