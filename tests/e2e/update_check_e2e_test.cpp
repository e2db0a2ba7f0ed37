// Update checks of the real application against an https endpoint that
// answers with an endless body: the application's memory stays small and
// every check is answered.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "account/updates/updater.hpp"
#include "app_harness.hpp"
#include "support/process_limits.hpp"

namespace e2e {
namespace {

constexpr int kChecks = 20;
constexpr std::uint64_t kAnswerBytes = std::uint64_t{2} << 30;

// An https site whose every GET is answered 200 with kAnswerBytes, made as
// they are sent, under a certificate for 127.0.0.1 made for the test.
class EndlessHttpsSite {
 public:
  explicit EndlessHttpsSite(const fs::path& dir)
      : cert_(dir / "cert.pem"),
        key_(dir / "key.pem"),
        made_(make_certificate(cert_, key_)),
        server_(cert_.c_str(), key_.c_str()) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content_provider(kAnswerBytes, "application/json",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 static const std::string block = "{\"notes\":\"" + std::string(64 * 1024 - 10, 'n');
                                 return !stopping_ && sink.write(block.data(), block.size());
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~EndlessHttpsSite() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const fs::path& certificate() const { return cert_; }
  int requests() const { return requests_; }

 private:
  static bool make_certificate(const fs::path& cert, const fs::path& key) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make a certificate");
    return true;
  }
  fs::path cert_, key_;
  bool made_;
  httplib::SSLServer server_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

TEST(UpdateCheckE2e, ChecksOfAnEndlessManifestStaySmallAndAreAnswered) {
  test_support::TempDir tmp;
  EndlessHttpsSite site(tmp.path());
  // The application trusts the system's CA bundle only: in a mount namespace
  // of its own, the test's certificate stands in for that bundle.
  const fs::path bundle = "/etc/ssl/certs/ca-certificates.crt";
  ASSERT_TRUE(fs::exists(bundle));
  fs::path wrapper = tmp.path() / "trusting.sh";
  write_file(wrapper,
             "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$0\" " + bundle.string() +
                 " && exec \"$@\"' '" + site.certificate().string() + "' '" + app_path().string() + "' \"$@\"\n",
             true);

  ReportService report;
  AppOptions options;
  options.program = wrapper;
  options.start_path = "update-checks.html?report=" + report.base() + "&count=" + std::to_string(kChecks);
  options.env["ZEPHRIN_REMOTE"] = site.base();
  RunningApp app(report, options);
  ASSERT_TRUE(report.wait("ready", 30s)) << app.log();
  auto pid = app.app_process();
  ASSERT_TRUE(pid);
  test_support::PeakMemory memory(*pid);
  report.service().answer("/go", test_support::Answer(200, kCors));

  auto checked = report.wait("checked", 60s);
  ASSERT_TRUE(checked) << app.log();
  EXPECT_EQ(*checked, core::Json({{updates::kCannotCheck, kChecks}})) << checked->dump();
  EXPECT_LT(memory.growth(), std::int64_t{300} << 20);
  // Checks made at the same moment share their request.
  EXPECT_LT(site.requests(), kChecks);
}

}  // namespace
}  // namespace e2e
