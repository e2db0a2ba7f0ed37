/*
 * Creates a uniquely named folder, mkdtemp filling in the X's in place; the destructor ignores
 * errors, since it must not throw.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zephrin-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
