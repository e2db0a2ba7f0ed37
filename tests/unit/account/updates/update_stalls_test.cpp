// The updater against a server that takes the connection and then stalls:
// every request of it ends within its limits and the commands answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "account/updates/installation.hpp"
#include "account/updates/updater.hpp"
#include "platform/memory/memory_app.hpp"
#include "remote/remote.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace update_test;

constexpr const char* kStallEndpoint = "/api/app-updates/linux-x86_64/0.4.0";

// Made once: the key pair and the certificate take a moment with the real tools.
struct StallShared {
  test_support::TempDir dir;
  Signer signer{dir.path() / "keys"};
  Certificate certificate{dir.path() / "tls"};
};
StallShared& stall_shared() {
  static StallShared s;
  return s;
}

// A port where the kernel takes connections that nobody ever accepts or
// answers, so a TLS handshake never ends.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct UpdateStallsTest : ::testing::Test {
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path() / "app"};
  HttpsService site{stall_shared().certificate};
  updates::Settings settings;
  fs::path installed = dir.path() / "opt" / "zephrin";

  UpdateStallsTest() {
    settings.pubkey = stall_shared().signer.pubkey();
    settings.current_version = "0.4.0";
    settings.executable = installed / "zephrin-desktop";
    settings.ca_file = stall_shared().certificate.cert.string();
    settings.connect_limit = 300ms;
    settings.idle_limit = 300ms;
    fs::create_directories(installed);
    write_text(installed / "zephrin-desktop", "old program");
    write_text(installed / updates::kInstallationMarker, "");
    use_remote(site.base());
  }
  ~UpdateStallsTest() override { app.manage(std::shared_ptr<remote::Remote>()); }

  void use_remote(const std::string& base) { app.manage(remote::Remote::create(app, base, "")); }

  // The command's answer, or none when it did not come within a generous
  // wait (the command is then left waiting).
  std::optional<core::Result<core::Json>> answer(bool install) {
    auto done = std::make_shared<std::promise<core::Result<core::Json>>>();
    auto result = done->get_future();
    std::thread([this, done, install] {
      if (!install) return done->set_value(updates::check(app, settings));
      // An install that succeeded would leave the call unanswered and start the new version.
      done->set_value(updates::install(app, settings).value_or(core::fail("installed and restarted")));
    }).detach();
    if (result.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
};

TEST_F(UpdateStallsTest, ACheckThatIsNeverAnsweredFails) {
  HttpsService::Reply stalled;
  stalled.stall_head = true;
  site.reply(kStallEndpoint, stalled);
  for (bool install : {false, true}) {
    auto answered = answer(install);
    ASSERT_TRUE(answered) << (install ? "update_install" : "update_check") << " never answered";
    EXPECT_EQ(answered->error(), updates::kCannotCheck);
  }
}

TEST_F(UpdateStallsTest, AServerThatNeverCompletesTheHandshake) {
  SilentListener silent;
  use_remote(silent.base());
  for (bool install : {false, true}) {
    auto answered = answer(install);
    ASSERT_TRUE(answered) << (install ? "update_install" : "update_check") << " never answered";
    EXPECT_EQ(answered->error(), updates::kCannotCheck);
  }
}

TEST_F(UpdateStallsTest, ADownloadThatStallsFailsAndInstallsNothing) {
  std::string bundle = make_bundle({{"zephrin-desktop", std::string(100000, 'n'), 0755}});
  core::Json manifest = {{"version", "0.5.0"},
                         {"platforms", {{"linux-x86_64", {{"url", site.base() + "/bundle.zip"},
                                                          {"signature", stall_shared().signer.sign(bundle)}}}}}};
  site.reply(kStallEndpoint, {200, manifest.dump()});
  HttpsService::Reply stalled{200, bundle};
  stalled.stall_body = true;
  site.reply("/bundle.zip", stalled);
  auto answered = answer(true);
  ASSERT_TRUE(answered) << "update_install never answered";
  EXPECT_EQ(answered->error(), std::string(updates::kNotInstalled) + "the server stopped answering");
  EXPECT_EQ(read_text(installed / "zephrin-desktop"), "old program");
  EXPECT_EQ(app.successors_started(), 0);
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().back().payload["received"], core::Json(bundle.size() / 2));
}

}  // namespace
