/*
 * Compares fixed address strings, with no web view running, to settle when two addresses share an
 * origin and which of two addresses a call is credited to. The second question rests on the first:
 * in the cases here the address the frame shows now is taken where it has the origin of the
 * calling document, and otherwise the document's own address stands.
 */
#include "platform/gtk/extension/document_address.hpp"

#include <gtest/gtest.h>

namespace {

using document_address::of_caller;
using document_address::same_origin;

TEST(DocumentAddress, SameOriginIsSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"zephrin://localhost/a", "zephrin://localhost/b?x#y", true},
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4000/", true},
      {"http://EXAMPLE.com/a", "http://example.com/b", true},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4001/", false},
      {"http://127.0.0.1:4000/", "zephrin://localhost/", false},
      {"https://zephrin.localhost/", "http://zephrin.localhost/", false},
      {"http://example.com/", "zephrin://localhost/no-such-page", false},
      {"http://example.com/", "kiv-launcher://localhost/", false},
      {"http://localhost/", "http://localhost.example/", false},
      // Without a host: the whole address but for the fragment.
      {"about:blank", "about:blank#x", true},
      {"about:blank", "about:srcdoc", false},
      {"blob:zephrin://localhost/1", "blob:zephrin://localhost/2", false},
      {"data:text/html,a", "zephrin://localhost/", false},
      {"", "zephrin://localhost/", false},
      {"", "", false},  // not an address at all
      {"not a url", "zephrin://localhost/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

TEST(DocumentAddress, ACallCarriesTheAddressOfTheDocumentThatMadeIt) {
  // The document moved within its own origin (history.pushState).
  EXPECT_EQ(of_caller("zephrin://localhost/a", "zephrin://localhost/b#c"), "zephrin://localhost/b#c");
  // The document is unloading; its frame already names the next document.
  EXPECT_EQ(of_caller("http://127.0.0.1:4000/frame", "zephrin://localhost/no-such-page"),
            "http://127.0.0.1:4000/frame");
  EXPECT_EQ(of_caller("http://127.0.0.1:4000/frame", "kiv-launcher://localhost/"), "http://127.0.0.1:4000/frame");
  // The rule holds in the other direction too: a call from the app's own page is not put down to
  // the outside site its frame names.
  EXPECT_EQ(of_caller("zephrin://localhost/a", "https://example.com/"), "zephrin://localhost/a");
}

}  // namespace
