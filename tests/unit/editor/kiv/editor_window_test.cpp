/*
 * Exercises the decisions around an editor window: the name a saved file gets, whether a link
 * stays in the window, and what is opened or revealed outside it. The functions are called
 * directly, and the in-memory app's opener records what would have left the application, so no
 * browser starts. The download test also relies on plugin state: choosing a destination adds an
 * entry, which finishing that download removes.
 */
#include <gtest/gtest.h>

#include "editor/kiv/editor_window.hpp"
#include "kiv_fixture.hpp"

namespace {

using kiv_test::write_file;

TEST(UniquePath, NumbersTheStemAndKeepsTheExtension) {
  test_support::TempDir temp;
  auto d = temp.path();
  for (const char* existing : {"report.pdf", "report (1).pdf", ".env", "photo.final.png", "notes"}) {
    write_file(d / existing, "x");
  }
  struct Case {
    const char* name;
    const char* want;
  };
  // Counting starts at 1 and goes on past names in use: `report (1).pdf` exists, so `report.pdf`
  // becomes `report (2).pdf`. The extension starts at the last dot, but a leading dot belongs to
  // the stem.
  const Case cases[] = {
      {"report.pdf", "report (2).pdf"}, {".env", ".env (1)"},   {"photo.final.png", "photo.final (1).png"},
      {"notes", "notes (1)"},           {"fresh.txt", "fresh.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::unique_path(d, c.name), d / c.want) << c.name;
}

TEST(EditorNavigation, KeepsLocalPagesAndSendsWebPagesToTheBrowser) {
  test_support::TempDir temp;
  platform::memory::MemoryApp app{temp.path()};
  struct Case {
    const char* url;
    bool allowed;
    bool to_browser;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4173/editor", true, false},
      {"http://localhost:9/", true, false},
      {"https://localhost/x", true, false},
      {"about:blank", true, false},
      {"http://localhost.example.com/", false, true},  // merely begins with localhost
      {"https://zephrin.dev/docs", false, true},
      {"mailto:someone@example.com", false, false},    // blocked, nothing opens
      {"file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    app.opener_.urls.clear();
    EXPECT_EQ(kiv::editor_allows(c.url), c.allowed) << c.url;
    // Asking must leave the opener untouched; only the navigation call below may reach the
    // browser. The order matters, as both checks read the same list.
    EXPECT_TRUE(app.opener_.urls.empty()) << c.url;
    EXPECT_EQ(kiv::editor_navigation(app, c.url), c.allowed) << c.url;
    EXPECT_EQ(app.opener_.urls.size(), c.to_browser ? 1u : 0u) << c.url;
  }
  app.opener_.urls.clear();
  kiv::editor_new_window(app, "https://example.com/help");
  kiv::editor_new_window(app, "javascript:alert(1)");
  EXPECT_EQ(app.opener_.urls, std::vector<std::string>{"https://example.com/help"});
}

struct DownloadTest : kiv_test::KivTest {};

TEST_F(DownloadTest, ChoosesAFreeNameAndRevealsOnlyWhatSucceeded) {
  setup_plugin();
  auto downloads = temp.path() / "Downloads";
  write_file(downloads / "report.pdf", "old");
  struct Case {
    const char* url;
    const char* suggested;
    const char* want;
  };
  // An empty or `/` suggestion gives way to the URL's last segment, and where there is none, to
  // `download`.
  const Case cases[] = {
      {"http://127.0.0.1:1/files/report.pdf", "report.pdf", "report (1).pdf"},
      {"http://127.0.0.1:1/files/sprite%20sheet.png", "", "sprite%20sheet.png"},  // as written in the URL
      {"http://127.0.0.1:1/", "", "download"},
      {"blob:http://127.0.0.1:1/abc", "/", "abc"},
  };
  for (const auto& c : cases) {
    auto dest = kiv::editor_download(app, downloads, {c.url, c.suggested});
    ASSERT_TRUE(dest) << c.url;
    EXPECT_EQ(*dest, downloads / c.want) << c.url;
  }
  EXPECT_EQ(state()->downloads.size(), 4u);

  kiv::editor_download_finished(app, downloads / "report (1).pdf", true);
  kiv::editor_download_finished(app, downloads / "download", false);  // failed: not revealed
  kiv::editor_download_finished(app, downloads / "unknown.bin", true);  // no entry: not revealed
  EXPECT_EQ(app.opener_.revealed, std::vector<std::string>{(downloads / "report (1).pdf").string()});
  // Success and failure both drop their entry, and the unknown path had none: 4 less 2 leaves 2.
  EXPECT_EQ(state()->downloads.size(), 2u);
}

}  // namespace
