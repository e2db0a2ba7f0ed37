// The component commands and the launcher scheme as the assembled
// application offers them: behind the command gate, on the shared state.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "context/app_context.hpp"
#include "editor/components.hpp"
#include "unit/editor/component_fixture.hpp"

namespace {

using namespace component_test;
using core::Json;

// Members are built in declaration order, so the folder exists before the app that uses its path,
// and the context before the assembly. The application is made in the constructor body, once
// everything it takes is ready, and being declared last it is destroyed first, while the app and
// context it was given still exist.
struct Assembled : ::testing::Test {
  Assembled() : context(context::build_context({})) {
    application = zephrin_desktop::assemble(app, context, service.base());
  }
  // Runs one command as a page would and blocks until its result is there. The label and URL say
  // which window and page is asking, and the gate's answer depends on them: the same
  // `component_remove` is refused for one caller below and carried out for another.
  core::Result<Json> call(const std::string& label, const std::string& url, const std::string& key, Json args) {
    return app.call(label, url, key, std::move(args), 1).get();
  }
  fs::path current() const {
    return dir.path() / "user-config" / app.config().identifier / "components" / "kiv" / "current";
  }

  test_support::TempDir dir;
  test_support::TestService service;
  platform::memory::MemoryApp app{dir.path(), [] {
                                    platform::AppConfig c;
                                    c.identifier = kIdentifier;
                                    return c;
                                  }()};
  context::AppContext context;
  std::unique_ptr<zephrin_desktop::Application> application;
};

TEST_F(Assembled, MainWindowInstallsOpensAndRemoves) {
  ASSERT_NE(app.state<components::Components>(), nullptr);
  std::string package = kiv_package("1.0.0").bytes();
  // Size and hash are taken from the very bytes served at `/k.zip`, so the record and the download
  // agree.
  Json build = {{"version", "1.0.0"}, {"size", package.size()}, {"sha256", sha256_hex(package)}, {"url", "/k.zip"}};
  service.answer("/api/components/kiv", test_support::Answer(200, {}, build.dump()));
  service.answer("/k.zip", test_support::Answer(200, {}, package));
  ASSERT_TRUE(app.create_window({.label = "main", .url = "zephrin://localhost/"}).ok());

  auto installed = call("main", "zephrin://localhost/", "component_install", {{"id", "kiv"}});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, Json("1.0.0"));
  auto status = call("main", "zephrin://localhost/", "component_status", {{"id", "kiv"}});
  ASSERT_TRUE(status.ok()) << status.error();
  // Compared as text, so key order counts. The hash and the download URL stay out of the reply.
  EXPECT_EQ(core::compact(*status), R"({"installed":"1.0.0","available":{"version":"1.0.0","size":)" +
                                        std::to_string(package.size()) + R"(},"missing":null})");

  auto opened = call("main", "zephrin://localhost/", "kiv_open", Json::object());
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(app.has_window("kiv-launcher"));
  platform::SchemeResponse page = app.request("kiv-launcher", {.method = "GET", .uri = "kiv-launcher://localhost/"}).get();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>KIV</title>");

  // The launcher's pages may not manage the component.
  auto refused = call("kiv-launcher", "kiv-launcher://localhost/", "component_remove", {{"id", "kiv"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command component_remove not allowed by ACL");

  // The launcher window opened above still exists, so even the permitted caller is turned down
  // until it is destroyed.
  auto busy = call("main", "zephrin://localhost/", "component_remove", {{"id", "kiv"}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Close KIV's windows first.");
  ASSERT_TRUE(app.destroy_window("kiv-launcher").ok());
  auto removed = call("main", "zephrin://localhost/", "component_remove", {{"id", "kiv"}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(Assembled, MissingIdIsAnArgumentError) {
  auto got = call("main", "zephrin://localhost/", "component_status", Json::object());
  ASSERT_FALSE(got.ok());
  // Only the start of the message is pinned; what follows the command name is free to change.
  EXPECT_TRUE(got.error().starts_with("invalid args `id` for command `component_status`")) << got.error();
}

}  // namespace
