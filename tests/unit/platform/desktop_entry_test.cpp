/*
 * Checks the text formats of the Linux desktop: quoting an argument for an Exec line, building an
 * autostart entry, and reading the mount table. The functions take and return plain strings, so no
 * test touches the real system.
 */
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ExecArgument, QuotesOnlyWhatNeedsIt) {
  // A percent sign is doubled because Exec lines use it for field codes. An empty argument becomes
  // a pair of quotes, or it would vanish from the command.
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/opt/zephrin/zephrin-desktop", "/opt/zephrin/zephrin-desktop"},
      {"/home/a b/zephrin", "\"/home/a b/zephrin\""},
      {"/x/$HOME", "\"/x/\\$HOME\""},
      {"/x/\"q\"", "\"/x/\\\"q\\\"\""},
      {"/x/`id`", "\"/x/\\`id\\`\""},
      {"/x/back\\slash", "\"/x/back\\\\slash\""},
      {"/x/100%", "\"/x/100%%\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::exec_argument(c.arg), c.quoted) << c.arg;
}

TEST(AutostartEntry, StartsTheExecutableWithAtLogin) {
  std::string entry = platform::autostart_entry("Zephrin", "/opt/z/zephrin-desktop");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Zephrin\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=/opt/z/zephrin-desktop --at-login\n"), std::string::npos);
}

TEST(AutostartEntry, EscapesTheValueAfterQuoting) {
  // A backslash is escaped for the quoted argument and again for the key's value.
  std::string entry = platform::autostart_entry("Z\nX", "/a b/c\\d");
  EXPECT_NE(entry.find("\nName=Z\\nX\n"), std::string::npos);
  // The single backslash becomes two when quoted and four in the file, which the C++ literal
  // writes as eight.
  EXPECT_NE(entry.find("\nExec=\"/a b/c\\\\\\\\d\" --at-login\n"), std::string::npos) << entry;
}

TEST(Mountinfo, ReadsSourceMountPointAndType) {
  // Zero, one or two tags such as shared:1 stand before the lone dash, so type and source can only
  // be found by counting from it. Octal escapes are decoded: \040 is a space and \134 a backslash.
  // The last line has no newline and must still be read.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 8:2 / /media/my\\040games rw,nosuid master:3 shared:7 - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "25 22 0:44 / /mnt/back\\134slash rw - tmpfs none rw";
  auto mounts = platform::parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[1].fs_type, "proc");
  EXPECT_EQ(mounts[2].mount_point, "/media/my games");
  EXPECT_EQ(mounts[2].source, "/dev/sdb1");
  EXPECT_EQ(mounts[3].mount_point, "/mnt/back\\slash");
}

TEST(Mountinfo, SkipsLinesWithoutTheSeparator) {
  EXPECT_TRUE(platform::parse_mountinfo("22 1 8:1 / / rw ext4 /dev/sda1 rw\n").empty());
  EXPECT_TRUE(platform::parse_mountinfo("").empty());
}

}  // namespace
