#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/page_api.hpp"

namespace {

TEST(AppContext, BuildsTheWholeRecord) {
  context::AppContext ctx = context::build_context({});
  EXPECT_EQ(ctx.config.identifier, context::identifier());
  EXPECT_EQ(ctx.package.version.to_string(), "0.4.0");
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_EQ(ctx.isolation, context::Isolation::Plain);
  ASSERT_TRUE(ctx.assets);
  for (const char* path : {"", "/", "index.html", "/index.html"}) EXPECT_FALSE(ctx.assets->get(path)) << path;
  ASSERT_TRUE(ctx.api_scripts);
  ASSERT_EQ(ctx.api_scripts->size(), 6u);
  for (auto script : *ctx.api_scripts) EXPECT_FALSE(script.empty());
  // The scripts stay where they are compiled in.
  EXPECT_EQ((*ctx.api_scripts)[0].data(), context::page_api_scripts()[0].data());
  EXPECT_TRUE(ctx.gate.checks_app_commands());
  EXPECT_EQ(ctx.gate.manifests().size(), 17u);
}

TEST(AppContext, WindowIcon) {
  context::AppContext ctx = context::build_context({});
  ASSERT_TRUE(ctx.window_icon);
  const auto& icon = *ctx.window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_NE(icon.pixels, nullptr);
  auto alpha = [&](int x, int y) { return icon.pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(15, 15), 255);
  // The pixels stay where they are compiled in: two contexts share them.
  EXPECT_EQ(context::build_context({}).window_icon->pixels, icon.pixels);
}

TEST(AppContext, AssetSourceAnswersFromItsTable) {
  context::AssetTable table;
  table.files["a.js"] = "1";
  context::AssetSource source(std::move(table));
  ASSERT_TRUE(source.get("a.js"));
  EXPECT_EQ(*source.get("a.js"), "1");
  EXPECT_FALSE(source.get("b.js"));
}

}  // namespace
