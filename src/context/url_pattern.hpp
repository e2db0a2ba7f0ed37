#pragma once
// URL patterns in the constructor-string form ("https://host/path/*"): the
// pattern is split into protocol, username, password, hostname, port,
// pathname, search and hash, and an address matches when every component
// matches. In a component, "*" matches any run of characters (also none) and
// ":name" one non-empty segment (no "/" in a path, no "." in a host name);
// "\" makes the next character literal.
//
// Defaults: a component the text does not give matches anything, except the
// port, which must be the scheme's default when a host is given without one. A
// missing or empty search or hash, and a missing or empty path or the path
// "/", match anything.
//
// Regular-expression groups "(...)", group braces "{...}" and the modifiers
// "?", "+" and "*" after a wildcard are not supported: such a pattern, a
// relative pattern and a malformed one throw std::runtime_error.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace context {

class UrlComponents;

class UrlPattern {
 public:
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, kComponents };

  explicit UrlPattern(std::string text);

  // Whether the absolute address `url` matches. An address that does not
  // parse matches nothing.
  bool matches(std::string_view url) const;
  // The same, for an address already split (several patterns tested against
  // one address split it once).
  bool matches(const UrlComponents& url) const;

  const std::string& text() const { return text_; }
  // The component's pattern text after the defaults ("*" for a wildcard).
  const std::string& component(Component c) const { return parts_[c].text; }

 private:
  struct Piece {
    enum class Kind { Literal, Any, Segment } kind;
    std::string literal;
  };
  struct Part {
    std::string text;
    std::vector<Piece> pieces;
    char segment_stop = 0;  // the character a ":name" segment never spans
  };
  static bool match_part(const Part& part, std::string_view value);
  static bool match_pieces(const Part& part, std::string_view value);

  std::string text_;
  std::array<Part, kComponents> parts_;
};

// An absolute address split into the components that patterns match, as the
// matcher sees them: the scheme in lower case, for http(s), ws(s), ftp and
// file the host in lower case, "\" read as "/" before the query, the default
// port dropped and "." and ".." segments of the path resolved. The components
// refer to the text given, which must outlive this object, or to copies kept
// inside it (only when a component had to be rewritten: an address that needs
// no rewriting is split without allocating); so it is neither copied nor
// moved.
class UrlComponents {
 public:
  explicit UrlComponents(std::string_view url);
  UrlComponents(const UrlComponents&) = delete;
  UrlComponents& operator=(const UrlComponents&) = delete;

  // False when the text is not an absolute address: no pattern matches it.
  bool valid() const { return valid_; }
  std::string_view operator[](UrlPattern::Component c) const { return v_[c]; }

 private:
  bool parse(std::string_view url);
  // Keeps a rewritten component and refers to it.
  void keep(UrlPattern::Component c, std::string text);
  // Keeps the address with "\" read as "/" before the query.
  std::string_view keep_normalized(std::string text);

  // Rewritten text: the address after "\" became "/", and the components
  // that changed. Made on the first rewrite only.
  struct Rewritten {
    std::string normalized;
    std::array<std::string, UrlPattern::kComponents> owned;
  };

  bool valid_ = false;
  std::array<std::string_view, UrlPattern::kComponents> v_{};
  std::unique_ptr<Rewritten> rewritten_;
};

}  // namespace context
