#pragma once
// Window label patterns: ordinary glob patterns matched against the whole
// label, case-sensitively. "*" matches any run of characters (also none), "?"
// one character, "[abc]" / "[a-z]" / "[!abc]" one character of (or not of) a
// set; "\" makes the next character literal.
#include <string>
#include <string_view>
#include <vector>

namespace context {

class Glob {
 public:
  // Throws std::runtime_error with a description when `text` is not a valid
  // pattern (an unclosed "[", an empty set, a trailing "\").
  explicit Glob(std::string text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Set };
    explicit Token(Kind k, char c = 0) : kind(k), literal(c) {}
    Kind kind;
    char literal;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // Set only
  };
  bool match_set(const Token& token, unsigned char c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace context
