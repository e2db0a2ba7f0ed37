// The editor component as the Hub drives it: the main page installs it from
// the loopback service and opens its launcher window, whose page comes
// through the kiv-launcher scheme.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "support/zip_writer.hpp"

namespace e2e {
namespace {

// The launcher page's sign of life: the href and title sent here are the fields the test reads
// from the "launcher" report, so that report also shows that app.js ran.
constexpr const char* kLauncherScript = R"(
// Served by the kiv-launcher scheme under its content policy: only this
// file's own script runs, and only the page bridge is reachable.
__ZEPHRIN__.event.emit("launcher-ready", { href: location.href, title: document.title });
)";

TEST(ComponentE2e, MainPageInstallsAndOpensTheLauncher) {
  test_support::Zip zip;
  zip.file("component.json", R"({"id":"kiv","version":"1.4.0","target":"x86_64-unknown-linux-gnu","plugin":2})")
      .file("runtime/editor-core/src/cli.ts", "console.log('kiv')\n")
      .file("launcher/index.html",
            "<!doctype html><meta charset=\"utf-8\"><title>KIV launcher</title>"
            "<body style=\"background:#ff00ff\"><script src=\"app.js\"></script>")
      .file("launcher/app.js", kLauncherScript)
      .file("bin/bun", "#!/bin/sh\n", 0600);
  // Taken once, so that the size, the hash and the body served below all describe the same bytes.
  std::string package = zip.bytes();

  ReportService service;
  core::Json build = {{"version", "1.4.0"},
                      {"size", package.size()},
                      {"sha256", test_support::sha256_hex(package)},
                      {"url", "/downloads/kiv-1.4.0.zip"}};
  // Both answers are set before the application starts, since its page may ask for them as soon as
  // it loads.
  service.service().answer("/api/components/kiv", test_support::Answer(200, {}, core::compact(build)));
  service.service().answer("/downloads/kiv-1.4.0.zip", test_support::Answer(200, {}, package));

  AppOptions options;
  options.start_path = "component.html?report=" + service.base();
  RunningApp app(service, options);

  // Reports are looked up by name, so one that came in before its wait is still found.
  auto install = service.wait("install");
  ASSERT_TRUE(install) << app.log();
  EXPECT_EQ(core::compact(*install), R"({"ok":true,"value":"1.4.0"})");
  auto progress = service.wait("progress");
  ASSERT_TRUE(progress) << app.log();
  EXPECT_EQ((*progress)["id"], "kiv");
  EXPECT_EQ((*progress)["total"], package.size());

  auto status = service.wait("status");
  ASSERT_TRUE(status);
  // Compared as whole text, so an extra or missing field fails too. The build stays listed as
  // available although the same version is now installed.
  EXPECT_EQ(core::compact((*status)["value"]),
            R"({"installed":"1.4.0","available":{"version":"1.4.0","size":)" + std::to_string(package.size()) +
                R"(},"missing":null})");

  auto open = service.wait("open");
  ASSERT_TRUE(open) << app.log();
  EXPECT_EQ(core::compact(*open), R"({"ok":true,"value":null})");

  auto launcher = service.wait("launcher");
  ASSERT_TRUE(launcher) << app.log();
  // The address is the scheme's root and names no file; the title shows that the package's
  // launcher/index.html was served for it.
  EXPECT_EQ((*launcher)["href"], "kiv-launcher://localhost/");
  EXPECT_EQ((*launcher)["title"], "KIV launcher");

  fs::path root = app.home() / ".config" / ZEPHRIN_IDENTIFIER / "components" / "kiv";
  EXPECT_TRUE(fs::is_regular_file(root / "current" / "launcher" / "index.html"));
  // The install has reported success by now, so a download still lying here would be a leftover.
  EXPECT_FALSE(fs::exists(root / ".download.zip"));
}

}  // namespace
}  // namespace e2e
