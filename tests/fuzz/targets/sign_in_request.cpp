// What the browser sends to the sign-in listener.
#include "fuzz_support.hpp"
#include "account/auth/browser_return.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)auth::signed_in_query(fuzz::text(data, size));
  return 0;
}
