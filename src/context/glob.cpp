/*
 * Compiles a pattern once into a list of tokens, then walks that list against a label byte by
 * byte. The constructor does the syntax checking, so matches() can take the tokens as well formed
 * and has no error path; it leaves character sets to match_set(). A match has to use up both the
 * tokens and the label, so an empty pattern fits only the empty label.
 */
#include "context/glob.hpp"

#include <stdexcept>

namespace context {

Glob::Glob(std::string text) : text_(std::move(text)) {
  const std::string& t = text_;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '*') {
      // Runs of "*" are one wildcard.
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::AnyRun)
        tokens_.emplace_back(Token::Kind::AnyRun);
    } else if (c == '?') {
      tokens_.emplace_back(Token::Kind::AnyOne);
    } else if (c == '\\') {
      if (i + 1 >= t.size()) throw std::runtime_error("invalid glob pattern `" + t + "`: dangling escape");
      tokens_.emplace_back(Token::Kind::Literal, t[++i]);
    } else if (c == '[') {
      Token set(Token::Kind::Set);
      std::size_t j = i + 1;
      if (j < t.size() && (t[j] == '!' || t[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      // The first member is taken even when it is "]": "[]a]" holds "]" and "a", while "[]" runs
      // to the end of the text and is reported as unclosed.
      while (j < t.size()) {
        unsigned char lo = static_cast<unsigned char>(t[j]);
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (lo == '\\' && j + 1 < t.size()) lo = static_cast<unsigned char>(t[++j]);
        unsigned char hi = lo;
        // A "-" right before the closing "]" is an ordinary member, so "[a-]" gives two one-byte
        // ranges, "a" and "-".
        if (j + 2 < t.size() && t[j + 1] == '-' && t[j + 2] != ']') {
          hi = static_cast<unsigned char>(t[j + 2]);
          if (hi == '\\' && j + 3 < t.size()) {
            hi = static_cast<unsigned char>(t[j + 3]);
            ++j;
          }
          j += 2;
          if (hi < lo)
            throw std::runtime_error("invalid glob pattern `" + t + "`: invalid range in character set");
        }
        set.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) throw std::runtime_error("invalid glob pattern `" + t + "`: unclosed character set");
      tokens_.push_back(std::move(set));
      // Leaves i on the "]"; the loop's ++i then steps past it.
      i = j;
    } else {
      tokens_.emplace_back(Token::Kind::Literal, c);
    }
  }
}

bool Glob::match_set(const Token& token, unsigned char c) const {
  bool in = false;
  for (auto [lo, hi] : token.ranges)
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  return in != token.negated;
}

bool Glob::matches(std::string_view label) const {
  // Iterative matching with one backtrack point (the last "*").
  std::size_t ti = 0, li = 0;
  std::size_t star_t = std::string::npos, star_l = 0;
  while (li < label.size()) {
    if (ti < tokens_.size()) {
      const Token& tok = tokens_[ti];
      unsigned char c = static_cast<unsigned char>(label[li]);
      switch (tok.kind) {
        case Token::Kind::AnyRun:
          star_t = ti++;
          star_l = li;
          continue;
        case Token::Kind::AnyOne:
          ++ti, ++li;
          continue;
        case Token::Kind::Literal:
          if (static_cast<unsigned char>(tok.literal) == c) {
            ++ti, ++li;
            continue;
          }
          break;
        case Token::Kind::Set:
          if (match_set(tok, c)) {
            ++ti, ++li;
            continue;
          }
          break;
      }
    }
    // Reached on a mismatch or when the tokens run out before the label: the last "*" takes one
    // more byte and matching resumes behind it. With "a*bc" and "abbc", "c" fails at offset 2,
    // star_l goes from 1 to 2, and "bc" then fits the rest.
    if (star_t == std::string::npos) return false;
    ti = star_t + 1;
    li = ++star_l;
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::AnyRun) ++ti;
  return ti == tokens_.size();
}

}  // namespace context
