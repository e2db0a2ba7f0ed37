/*
 * Checks the readers of two JSON records, and the helpers that spell out bytes as hex and build
 * install folders, by comparing results with fixed values. Each test stands alone: no files are
 * written and no application is built, so a failure points straight at the function called.
 */
#include <gtest/gtest.h>

#include "editor/components.hpp"

namespace {

TEST(ComponentMeta, StrictReading) {
  struct Case {
    const char* text;
    bool readable;
    std::uint32_t plugin;
    std::optional<std::string> app;
  };
  // `plugin` falls back to 1 when absent and must be an unsigned whole number of 32 bits:
  // 4294967295 is kept, while 4294967296 is refused rather than wrapped to 0. Unknown keys such as
  // `more` are tolerated, but a repeated key or text after the object is not.
  const Case cases[] = {
      {R"({"id":"kiv","version":"1","target":"t"})", true, 1, std::nullopt},
      {R"({"id":"kiv","version":"1","target":"t","plugin":2,"app":"bin/kiv","more":{}})", true, 2, "bin/kiv"},
      {R"({"id":"kiv","version":"1","target":"t","plugin":4294967295})", true, 4294967295u, std::nullopt},
      {R"({"id":"kiv","version":"1","target":"t","plugin":4294967296})", false, 0, std::nullopt},
      {R"({"id":"kiv","version":"1","target":"t","plugin":-1})", false, 0, std::nullopt},
      {R"({"id":"kiv","version":"1","target":"t","plugin":2.0})", false, 0, std::nullopt},
      {R"({"id":"kiv","version":"1","target":"t","app":7})", false, 0, std::nullopt},
      {R"({"id":"kiv","version":1,"target":"t"})", false, 0, std::nullopt},
      {R"({"id":"kiv","target":"t"})", false, 0, std::nullopt},
      {R"({"id":"kiv","version":"1","target":"t"} x)", false, 0, std::nullopt},
      {R"({"id":"kiv","version":"1","version":"1","target":"t"})", false, 0, std::nullopt},
      {R"(["kiv"])", false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    core::Result<components::Meta> meta = components::Meta::parse(c.text);
    ASSERT_EQ(meta.ok(), c.readable) << c.text;
    if (!meta) {
      EXPECT_FALSE(meta.error().empty());
      continue;
    }
    EXPECT_EQ(meta->plugin, c.plugin) << c.text;
    EXPECT_EQ(meta->app, c.app) << c.text;
  }
}

TEST(ComponentBuild, AllKeysRequired) {
  EXPECT_TRUE(components::Build::parse(R"({"version":"1","size":18446744073709551615,"sha256":"a","url":"/u"})").ok());
  for (const char* text : {R"({"version":"1","sha256":"a","url":"/u"})", R"({"version":"1","size":1,"url":"/u"})",
                           R"({"version":"1","size":"1","sha256":"a","url":"/u"})", "null"}) {
    EXPECT_FALSE(components::Build::parse(text).ok()) << text;
  }
}

TEST(ComponentFolder, HexAndPath) {
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  EXPECT_EQ(components::hex_lower(std::string("\x00\xff\x0a\xB3", 4)), "00ff0ab3");
  EXPECT_EQ(components::component_dir("/home/u/.config", "dev.zephrin.hub01", "kiv"),
            std::filesystem::path("/home/u/.config/dev.zephrin.hub01/components/kiv/current"));
  // An empty base gives a relative path, with no leading slash.
  EXPECT_EQ(components::component_dir("", "dev.zephrin.hub01", "kiv"),
            std::filesystem::path("dev.zephrin.hub01/components/kiv/current"));
}

}  // namespace
