#include <gtest/gtest.h>

#include "editor/kiv/server.hpp"
#include "kiv_fixture.hpp"

namespace {

using kiv_test::write_file;

TEST(LoginPath, TakesTheTextAfterTheLastMarker) {
  test_support::TempDir temp;
  struct Case {
    const char* script;  // the fake login shell's body
    const char* want;
  };
  const Case cases[] = {
      // A real run of the script: the shell's own PATH comes back.
      {"PATH=/login/bin:/usr/bin; export PATH; exec /bin/sh -c \"$2\"", "/login/bin:/usr/bin"},
      {"echo 'Welcome!'; printf '\\n__KIV_PATH__/a:/b\\n'", "/a:/b"},
      {"printf '__KIV_PATH__/first\\n__KIV_PATH__  /second  \\n'", "/second"},
      {"printf '\\n__KIV_PATH__   \\n'", "FALLBACK"},        // only blanks after it
      {"echo no marker here", "FALLBACK"},
      {"printf '__KIV_PATH__/x\\377'", "FALLBACK"},          // not UTF-8
      {"printf '\\n__KIV_PATH__/ok'; exit 3", "/ok"},        // the exit status is not looked at
  };
  int n = 0;
  for (const auto& c : cases) {
    auto shell = temp.path() / ("shell" + std::to_string(n++));
    write_file(shell, std::string("#!/bin/sh\n") + c.script + "\n", true);
    EXPECT_EQ(kiv::login_path(shell.string(), "FALLBACK"), c.want) << c.script;
  }
  // The shell is given "-ilc" and the script.
  auto args = temp.path() / "args-shell";
  auto seen = temp.path() / "args.txt";
  write_file(args, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > '" + seen.string() + "'\n", true);
  EXPECT_EQ(kiv::login_path(args.string(), "F"), "F");
  EXPECT_EQ(kiv_test::read_text(seen), "-ilc|printf '\\n__KIV_PATH__%s' \"$PATH\"");
  // A shell that cannot be run gives the fallback; so does no SHELL at all
  // when /bin/zsh is missing.
  EXPECT_EQ(kiv::login_path((temp.path() / "missing").string(), "FALLBACK"), "FALLBACK");
}

TEST(LoginPath, ReadsShellAndPathFromTheEnvironment) {
  test_support::TempDir temp;
  auto shell = temp.path() / "shell";
  write_file(shell, "#!/bin/sh\nprintf '\\n__KIV_PATH__   '\n", true);
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("SHELL", shell.c_str(), 1);
  EXPECT_EQ(kiv::login_path(), saved_path);  // blanks only: this process's PATH
  ::unsetenv("PATH");
  EXPECT_EQ(kiv::login_path(), "");  // ... or the empty text without one
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
