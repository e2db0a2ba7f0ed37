#include <gtest/gtest.h>

#include <stdexcept>

#include "context/config.hpp"

namespace {

TEST(Config, IdentityAndVersion) {
  auto config = context::build_config();
  EXPECT_EQ(config.product_name, "Zephrin");
  EXPECT_EQ(config.version, "0.4.0");
  EXPECT_FALSE(config.schema);
  EXPECT_FALSE(config.executable_name);
  EXPECT_EQ(config.identifier, context::identifier());
  EXPECT_EQ(config.identifier, ZEPHRIN_IDENTIFIER);  // the build setting
  EXPECT_NE(config.identifier.find('.'), std::string::npos);
  EXPECT_TRUE(config.app.with_global_page_api);
  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_FALSE(config.app.security.capabilities);
  EXPECT_FALSE(config.build.frontend_dist);

  auto package = context::build_package();
  EXPECT_EQ(package.name, "Zephrin");
  EXPECT_EQ(package.version.to_string(), *config.version);
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 4u);
  EXPECT_EQ(package.version.patch, 0u);
  EXPECT_TRUE(package.version.pre.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description.size(), 87u);
  EXPECT_EQ(package.package_name, "zephrin-desktop");
}

TEST(Config, BundleIcons) {
  auto icons = context::build_config().bundle.icon;
  EXPECT_EQ(icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Config, UpdaterSettings) {
  auto config = context::build_config();
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(config.plugins.count("dialog"), 0u);
  const core::Json& updater = config.plugins.at("updater");
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0].get<std::string>(),
            context::default_remote() + "/api/app-updates/{{target}}-{{arch}}/{{current_version}}");
  EXPECT_EQ(updater["pubkey"].get<std::string>(), context::updater_pubkey());
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"], (core::Json{{"installMode", "passive"}}));
  EXPECT_EQ(context::default_remote().rfind("https://", 0), 0u);
}

TEST(Config, UnparsableVersionIsFatal) {
  EXPECT_THROW(context::build_package("0.4"), std::runtime_error);
  try {
    context::build_package("0.4");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("0.4"), std::string::npos);
  }
}

}  // namespace
