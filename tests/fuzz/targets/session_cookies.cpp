// The session jar: the kept jar (the keyring item's text) on the first line,
// one Set-Cookie value of the service's answer on each further line.
#include <memory>

#include "fuzz_support.hpp"
#include "remote/session_jar.hpp"

namespace {

class OneItem : public platform::Keychain {
 public:
  explicit OneItem(std::string item) : item_(std::move(item)) {}
  core::Result<std::optional<std::string>> get(const std::string&, const std::string&) override { return item_; }
  core::Status set(const std::string&, const std::string&, const std::string& secret) override {
    item_ = secret;
    return {};
  }
  core::Status remove(const std::string&, const std::string&) override {
    item_.reset();
    return {};
  }

 private:
  std::optional<std::string> item_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> lines = fuzz::lines(fuzz::text(data, size));
  auto keychain = std::make_shared<OneItem>(std::string(lines.front()));
  auto jar = remote::SessionJar::load(keychain, "fuzz", {"https://hub.example"});
  std::vector<std::string> values(lines.begin() + 1, lines.end());
  jar->set_cookies(values, "https://hub.example/api/x");
  auto header = jar->cookies("https://hub.example/");
  if (header) {
    for (unsigned char c : *header) FUZZ_CHECK(c >= 0x20 ? c != 0x7F : c == '\t');
  }
  FUZZ_CHECK(!jar->cookies("https://other.example/"));
  return 0;
}
