/*
 * Checks the parts of the browser's return that need no sockets: reading the query from a raw HTTP
 * request, building the page sent back, and deriving the proof key. The tests pass plain strings
 * in, compare what comes out and share no state. In the request cases an empty optional means the
 * request is not a return at all, while an empty map means a return without parameters.
 */
#include "account/auth/browser_return.hpp"

#include <gtest/gtest.h>

#include "account/auth/pkce.hpp"

namespace {

using Map = std::map<std::string, std::string>;

TEST(SignedInQuery, ReadsOnlyGetsOfTheReturnPath) {
  struct Case {
    const char* request;
    std::optional<Map> expected;
  };
  // Values are decoded but names are not: a+b%2Bc becomes "a b+c", while co%64e stays as it is. A
  // part with no equals sign is dropped, an empty name is kept, and the last of two equal names
  // wins. The byte %FF is not valid UTF-8 and becomes U+FFFD; %zz is no escape and stays.
  const Case cases[] = {
      {"GET /signed-in?zephrin-signin=ok&code=abc HTTP/1.1\r\nHost: x\r\n\r\n",
       Map{{"zephrin-signin", "ok"}, {"code", "abc"}}},
      {"GET /signed-in HTTP/1.1\r\n", Map{}},
      {"GET /signed-in?", Map{}},
      {"GET /signed-in?code=a+b%2Bc HTTP/1.1", Map{{"code", "a b+c"}}},
      {"GET /signed-in?co%64e=1 HTTP/1.1", Map{{"co%64e", "1"}}},
      {"GET /signed-in?flag&x=1&=v&code=1&code=2 HTTP/1.1", Map{{"x", "1"}, {"", "v"}, {"code", "2"}}},
      {"GET /signed-in?a=%FF%zz HTTP/1.1", Map{{"a", "\xEF\xBF\xBD%zz"}}},
      {"GET /signed-in?a=b=c\n", Map{{"a", "b=c"}}},
      {"GET /signed-in?x=1", Map{{"x", "1"}}},  // no version, no line end
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
      {"GET /signed-in/ HTTP/1.1\r\n", std::nullopt},
      {"GET /Signed-in HTTP/1.1\r\n", std::nullopt},
      {"POST /signed-in?code=1 HTTP/1.1\r\n", std::nullopt},
      {"get /signed-in?code=1 HTTP/1.1\r\n", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
      {"\r\nGET /signed-in?code=1 HTTP/1.1\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::signed_in_query(c.request), c.expected) << c.request;
  }
}

TEST(SignInPage, IsAWholeAnswerWithTheMessageInside) {
  std::string answer = auth::page(auth::kSignedInPage);
  auto split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The blank line goes with the head, so doc.size() is exactly what Content-Length must give.
  std::string head = answer.substr(0, split + 4), doc = answer.substr(split + 4);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(doc.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_EQ(doc.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(doc.find(std::string(">") + std::string(auth::kSignedInPage) + "</p>"), std::string::npos);
  for (const char* piece : {"charset=\"utf-8\"", "width=device-width", "<title>Zephrin</title>", "place-items:center",
                            "#080b1b", "#eef1fb", "18px system-ui,sans-serif", "max-width:32ch", "line-height:1.5",
                            "min-height:100vh", "margin:0"}) {
    EXPECT_NE(doc.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(auth::kNotFound.size(), 64u);
}

TEST(ProofKey, ChallengeIsS256OfTheVerifier) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(auth::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = auth::new_proof_key(), b = auth::new_proof_key();
  EXPECT_EQ(a.verifier.size(), 43u);
  // A SHA-256 digest has 256 bits; at 6 bits per base64url character that takes 43 characters
  // without padding.
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.challenge, auth::challenge_of(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
