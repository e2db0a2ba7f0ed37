/*
 * Splits URL patterns and addresses into the same components and compares them one by one.
 * UrlPattern's constructor turns each component into pieces (literal text, "*" or a ":name"
 * group); UrlComponents cuts an address into views and copies only what has to be rewritten. Both
 * sides lower the case of the scheme and drop a scheme's default port, so they must stay in step:
 * a rule changed on one side alone makes equal addresses differ. matches() needs a valid address
 * and a fit in each component; match_part() answers the simple shapes and leaves the rest to
 * match_pieces().
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace context {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// An empty result means no default port. It cannot equal a port by accident, because both callers
// compare it with at least one digit.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// A digit cannot start a name, which is what keeps "host:8080" a port while "host:port" holds a
// group.
bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool ident_part(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

[[noreturn]] void bad(const std::string& pattern, const std::string& why) {
  throw std::runtime_error("invalid URL pattern `" + pattern + "`: " + why);
}

// Walks a pattern text, stepping over escapes and ":name" groups, and returns
// the position of the first character of `stops` that stands outside them.
// `modifier_check`: a "?" right after a wildcard is a modifier, which this
// implementation does not support.
std::size_t find_stop(const std::string& whole, std::string_view t, std::string_view stops,
                      bool modifier_check) {
  // After a wildcard, "?" could be a modifier or the start of the search, so it is refused instead
  // of guessed: "/a?b" ends the path at offset 2, "/a*?b" throws.
  bool after_wildcard = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\\') {
      ++i;
      after_wildcard = false;
      continue;
    }
    if (stops.find(c) != std::string_view::npos) {
      if (c == '?' && modifier_check && after_wildcard) bad(whole, "modifiers are not supported");
      return i;
    }
    if (c == '*') {
      after_wildcard = true;
    } else if (c == ':' && i + 1 < t.size() && ident_start(t[i + 1])) {
      ++i;
      while (i + 1 < t.size() && ident_part(t[i + 1])) ++i;
      after_wildcard = true;
    } else {
      after_wildcard = false;
    }
  }
  return std::string_view::npos;
}

// The ":" that starts the port: not one inside an escape and not one that
// starts a ":name" group.
std::size_t find_port_separator(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == ':') {
      // In ":sub.example.com:8080" the first colon is followed by "s" and passed over; the one at
      // offset 16 is followed by "8" and returned.
      if (i + 1 < t.size() && ident_start(t[i + 1])) continue;
      return i;
    }
  }
  return std::string_view::npos;
}

// The last "@" outside escapes, for the user-info part of an authority.
std::size_t find_last_at(std::string_view t) {
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == '@') found = i;
  }
  return found;
}

bool needs_encoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`';
}

// Brings one literal pattern character into the form it is compared in. A space in a path becomes
// "%20"; parse() does no such encoding, so the address must already carry it. Host names lose
// their case only under the special schemes, just as in parse().
void append_literal(std::string& out, char c, UrlPattern::Component comp, bool special) {
  static const char* hex = "0123456789ABCDEF";
  switch (comp) {
    case UrlPattern::Protocol:
      out.push_back(lower(c));
      return;
    case UrlPattern::Hostname:
      out.push_back(special ? lower(c) : c);
      return;
    case UrlPattern::Pathname:
    case UrlPattern::Search:
    case UrlPattern::Hash:
    case UrlPattern::Username:
    case UrlPattern::Password:
      if (needs_encoding(static_cast<unsigned char>(c))) {
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(hex[u >> 4]);
        out.push_back(hex[u & 15]);
      } else {
        out.push_back(c);
      }
      return;
    default:
      out.push_back(c);
  }
}

// Removes "." and ".." segments of an absolute path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 1;  // path starts with "/"
  bool trailing_slash = false;
  // The bound includes path.size() so that a final "/" yields one last empty segment and survives:
  // "/a/" stays "/a/". A final "." or ".." leaves a slash instead, so "/a/b/.." becomes "/a/". A
  // ".." with nothing left to remove is dropped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = j + 1;
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

// The first position of one of the characters `a`, `b` and `c` in `s`, or
// the size of `s` (a plain loop: find_first_of() looks each character up in
// its set).
std::size_t first_of(std::string_view s, char a, char b, char c) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  return s.size();
}

bool has_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether remove_dot_segments() would change `path`.
bool has_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  for (std::size_t i = 1; i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// Works in three passes: cut the text into raw components, fill in those that were left out, then
// compile each into pieces. Invalid text throws, so a constructed pattern needs no further checks
// when matching. `t` is a view of text_ that shrinks from the front as components are taken.
UrlPattern::UrlPattern(std::string text) : text_(std::move(text)) {
  const std::string& whole = text_;
  std::string_view t = whole;
  std::optional<std::string> raw[kComponents];

  // protocol ":" ["//" authority] pathname ["?" search] ["#" hash]
  std::size_t colon = find_stop(whole, t, ":/?#", false);
  // The other stops are there to catch relative patterns: "/docs:x" stops at "/" before its colon
  // is seen.
  if (colon == std::string_view::npos || t[colon] != ':')
    bad(whole, "a relative pattern needs a base URL");
  if (colon == 0) bad(whole, "the protocol is empty");
  raw[Protocol] = std::string(t.substr(0, colon));
  t.remove_prefix(colon + 1);

  bool special = is_special(lower(*raw[Protocol]));
  bool authority = t.substr(0, 2) == "//";
  if (authority) t.remove_prefix(2);
  if (authority || special) {
    std::size_t end = find_stop(whole, t, "/?#", true);
    if (end == std::string_view::npos) end = t.size();
    std::string_view auth = t.substr(0, end);
    t.remove_prefix(end);
    std::size_t at = find_last_at(auth);
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      std::size_t sep = find_stop(whole, info, ":", false);
      raw[Username] = std::string(info.substr(0, sep));
      if (sep != std::string_view::npos) raw[Password] = std::string(info.substr(sep + 1));
    }
    std::size_t port_sep;
    if (!auth.empty() && auth[0] == '[') {
      std::size_t close = auth.find(']');
      if (close == std::string_view::npos) bad(whole, "unclosed IPv6 address");
      port_sep = close + 1 < auth.size() ? close + 1 : std::string_view::npos;
      if (port_sep != std::string_view::npos && auth[port_sep] != ':') bad(whole, "invalid text after the IPv6 address");
    } else {
      port_sep = find_port_separator(auth);
    }
    raw[Hostname] = std::string(auth.substr(0, port_sep));
    if (port_sep != std::string_view::npos) raw[Port] = std::string(auth.substr(port_sep + 1));
  }
  std::size_t q = find_stop(whole, t, "?#", true);
  std::string_view path = t.substr(0, q);
  if (!path.empty() || authority || special) raw[Pathname] = std::string(path);
  t = q == std::string_view::npos ? std::string_view() : t.substr(q);
  if (!t.empty() && t[0] == '?') {
    std::size_t h = find_stop(whole, t.substr(1), "#", false);
    raw[Search] = std::string(t.substr(1, h));
    t = h == std::string_view::npos ? std::string_view() : t.substr(h + 1);
  }
  if (!t.empty() && t[0] == '#') raw[Hash] = std::string(t.substr(1));

  // A host given without a port means the scheme's default port; a pattern
  // without an authority has an empty host.
  if (!raw[Hostname]) raw[Hostname] = std::string();
  if (!raw[Port]) raw[Port] = std::string();
  // The three defaults.
  if (!raw[Search] || raw[Search]->empty()) raw[Search] = "*";
  if (!raw[Hash] || raw[Hash]->empty()) raw[Hash] = "*";
  if (!raw[Pathname] || raw[Pathname]->empty() || *raw[Pathname] == "/") raw[Pathname] = "*";
  // Only the user name and password can still be unset here; left out, they match anything.
  for (auto& r : raw)
    if (!r) r = "*";

  for (int comp = 0; comp < kComponents; ++comp) {
    Part& part = parts_[comp];
    const std::string& src = *raw[comp];
    // A ":name" group ends at this character: ":sub.example.com" fits "a.example.com" but not
    // "a.b.example.com". Zero means that the component has no such character.
    part.segment_stop = comp == Pathname ? '/' : comp == Hostname ? '.' : 0;
    std::string canonical;
    // Gathers the text between two wildcards into one piece. The shortcuts in match_part() count
    // pieces and rely on this.
    auto flush = [&](std::string& lit) {
      if (lit.empty()) return;
      if (!part.pieces.empty() && part.pieces.back().kind == Piece::Kind::Literal)
        part.pieces.back().literal += lit;
      else
        part.pieces.push_back({Piece::Kind::Literal, lit});
      lit.clear();
    };
    std::string lit;
    for (std::size_t i = 0; i < src.size(); ++i) {
      char c = src[i];
      if (c == '(' || c == ')' || c == '{' || c == '}') bad(whole, "groups are not supported");
      if (c == '*' || (c == ':' && i + 1 < src.size() && ident_start(src[i + 1]))) {
        flush(lit);
        if (c == '*') {
          part.pieces.push_back({Piece::Kind::Any, {}});
          canonical += '*';
        } else {
          std::size_t j = i + 1;
          while (j < src.size() && ident_part(src[j])) ++j;
          part.pieces.push_back({Piece::Kind::Segment, {}});
          canonical.append(src, i, j - i);
          i = j - 1;
        }
        if (i + 1 < src.size() && (src[i + 1] == '*' || src[i + 1] == '+' || src[i + 1] == '?'))
          bad(whole, "modifiers are not supported");
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= src.size()) bad(whole, "dangling escape");
        // The escaped character skips the group and wildcard tests above, so "\*" is a literal
        // star. The character checks below still apply: an escaped "/" gets past find_stop() but
        // is refused in a host name.
        c = src[++i];
      }
      if (comp == Protocol && !(ident_part(c) && c != '_' && c != '$') && c != '+' && c != '-' && c != '.')
        bad(whole, "invalid character in the protocol");
      if (comp == Port && (c < '0' || c > '9')) bad(whole, "invalid port");
      if (comp == Hostname && std::string_view(" #%/:<>?@\\^|").find(c) != std::string_view::npos)
        bad(whole, "invalid character in the host name");
      std::string enc;
      append_literal(enc, c, static_cast<Component>(comp), special);
      lit += enc;
      if (c == '*' || c == ':' || c == '\\' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+' ||
          c == '?')
        canonical += '\\';
      canonical += enc;
    }
    flush(lit);
    part.text = canonical;
  }

  // The default port of a special scheme is written as no port.
  const Part& proto = parts_[Protocol];
  Part& port = parts_[Port];
  if (proto.pieces.size() == 1 && proto.pieces[0].kind == Piece::Kind::Literal && port.pieces.size() == 1 &&
      port.pieces[0].kind == Piece::Kind::Literal) {
    std::string digits = port.pieces[0].literal;
    std::size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    // The length test comes first, so std::stoul never sees a number too large for it.
    if (digits.size() > 5 || std::stoul(digits) > 65535) bad(whole, "invalid port");
    if (digits == default_port(proto.pieces[0].literal)) {
      port.pieces.clear();
      port.text.clear();
    }
  }
}

bool UrlPattern::match_part(const Part& part, std::string_view value) {
  // The shapes of the grant patterns, answered without the general walk.
  const auto& pieces = part.pieces;
  if (pieces.empty()) return value.empty();
  if (pieces[0].kind == Piece::Kind::Literal) {
    if (pieces.size() == 1) return value == pieces[0].literal;
    if (pieces.size() == 2 && pieces[1].kind == Piece::Kind::Any) {
      // substr() stops at the end of the value, so a value shorter than the literal compares
      // unequal without a length test.
      return value.substr(0, pieces[0].literal.size()) == pieces[0].literal;
    }
  } else if (pieces.size() == 1 && pieces[0].kind == Piece::Kind::Any) {
    return true;
  }
  return match_pieces(part, value);
}

bool UrlPattern::match_pieces(const Part& part, std::string_view value) {
  // The offsets of `value` where the pieces so far can end, piece by piece:
  // one walk over the value per piece, however many wildcards the part has.
  // Short values (all but odd addresses) keep their offsets on the stack.
  const std::size_t n = value.size();
  // There is one more offset than there are characters, so values of up to 511 characters stay on
  // the stack.
  constexpr std::size_t kOnStack = 512;
  char stack_ends[kOnStack], stack_next[kOnStack];
  std::vector<char> heap_ends, heap_next;
  char* ends = stack_ends;
  char* next = stack_next;
  if (n + 1 > kOnStack) {
    heap_ends.resize(n + 1);
    heap_next.resize(n + 1);
    ends = heap_ends.data();
    next = heap_next.data();
  }
  std::fill(ends, ends + n + 1, 0);
  // Before the first piece only offset 0 is reachable. For "/a/:id" and "/a/x" the literal moves
  // the mark to offset 3 and the group to 4, the end of the value, so it fits.
  ends[0] = 1;
  for (const Piece& p : part.pieces) {
    std::fill(next, next + n + 1, 0);
    bool any = false;
    switch (p.kind) {
      case Piece::Kind::Literal:
        for (std::size_t i = 0; i + p.literal.size() <= n; ++i) {
          if (ends[i] && value.compare(i, p.literal.size(), p.literal) == 0) {
            next[i + p.literal.size()] = 1;
            any = true;
          }
        }
        break;
      case Piece::Kind::Any: {
        // Any run of characters: every offset from the first reachable one.
        bool reached = false;
        for (std::size_t i = 0; i <= n; ++i) {
          reached = reached || ends[i];
          next[i] = reached;
        }
        any = reached;
        break;
      }
      case Piece::Kind::Segment: {
        // One or more characters, none of them the segment's stop.
        bool open = false;
        for (std::size_t i = 1; i <= n; ++i) {
          // A group opens only behind an offset the earlier pieces reached and closes at the stop.
          // For "/a/" nothing follows offset 3, so no mark is set and the match fails: a group is
          // never empty.
          open = !(part.segment_stop && value[i - 1] == part.segment_stop) && (open || ends[i - 1]);
          next[i] = open;
          any = any || open;
        }
        break;
      }
    }
    if (!any) return false;
    std::swap(ends, next);
  }
  return ends[n] != 0;
}

// Parses the address on each call. To test one address against several patterns, build
// UrlComponents once and use the other overload.
bool UrlPattern::matches(std::string_view url) const { return matches(UrlComponents(url)); }

bool UrlPattern::matches(const UrlComponents& url) const {
  // An address that failed to parse matches nothing, not even a pattern made of wildcards.
  if (!url.valid()) return false;
  for (int comp = 0; comp < kComponents; ++comp)
    if (!match_part(parts_[comp], url[static_cast<Component>(comp)])) return false;
  return true;
}

UrlComponents::UrlComponents(std::string_view url) { valid_ = parse(url); }

// The view is taken after the move, because a short string keeps its characters inside the object
// and an earlier view would point at the old one. The storage is created only when a component
// first needs rewriting.
void UrlComponents::keep(UrlPattern::Component c, std::string text) {
  if (!rewritten_) rewritten_ = std::make_unique<Rewritten>();
  rewritten_->owned[c] = std::move(text);
  v_[c] = rewritten_->owned[c];
}

std::string_view UrlComponents::keep_normalized(std::string text) {
  if (!rewritten_) rewritten_ = std::make_unique<Rewritten>();
  rewritten_->normalized = std::move(text);
  return rewritten_->normalized;
}

// Unchanged components are views of the caller's text, which must outlive this object. On false,
// some components may already be set, so valid() has to be asked first.
bool UrlComponents::parse(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
  for (char ch : scheme)
    if (!(ident_part(ch) && ch != '_' && ch != '$') && ch != '+' && ch != '-' && ch != '.') return false;
  if (has_upper(scheme)) {
    keep(UrlPattern::Protocol, lower(scheme));
  } else {
    v_[UrlPattern::Protocol] = scheme;
  }
  const std::string_view protocol = v_[UrlPattern::Protocol];
  const bool special = is_special(protocol);
  std::string_view rest = url.substr(colon + 1);
  if (special) {
    // Special schemes read "\" as "/", but only before the query or fragment: "\\host\a?b\c"
    // becomes "//host/a?b\c". Without such a backslash no copy is made.
    std::size_t end = first_of(rest, '?', '#', '\\');
    if (end < rest.size() && rest[end] == '\\') {
      std::string normalized(rest);
      std::size_t query = end + first_of(rest.substr(end), '?', '#', '?');
      std::replace(normalized.begin() + static_cast<std::ptrdiff_t>(end),
                   normalized.begin() + static_cast<std::ptrdiff_t>(query), '\\', '/');
      rest = keep_normalized(std::move(normalized));
    }
  }
  bool authority = rest.substr(0, 2) == "//";
  // "https:host" and "https:/host" also name a host, so any slashes are skipped and an authority
  // is assumed. "file:/x" is left out, as it has a path and no host.
  if (special && !authority && protocol != "file") {
    std::size_t slashes = rest.find_first_not_of('/');
    rest = rest.substr(slashes == std::string_view::npos ? rest.size() : slashes);
    authority = true;
  } else if (authority) {
    rest.remove_prefix(2);
  }
  if (authority) {
    std::size_t end = first_of(rest, '/', '?', '#');
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      std::size_t sep = info.find(':');
      v_[UrlPattern::Username] = info.substr(0, sep);
      if (sep != std::string_view::npos) v_[UrlPattern::Password] = info.substr(sep + 1);
    }
    std::string_view host = auth;
    std::string_view port;
    if (!auth.empty() && auth[0] == '[') {
      std::size_t close = auth.find(']');
      if (close == std::string_view::npos) return false;
      host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port = after.substr(1);
      }
    } else {
      std::size_t p = auth.find(':');
      if (p != std::string_view::npos) {
        host = auth.substr(0, p);
        port = auth.substr(p + 1);
      }
    }
    if (special && host.empty() && protocol != "file") return false;
    if (special && has_upper(host)) {
      keep(UrlPattern::Hostname, lower(host));
    } else {
      v_[UrlPattern::Hostname] = host;
    }
    if (!port.empty()) {
      unsigned long n = 0;
      for (char ch : port) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<unsigned long>(ch - '0');
        // Checked after each digit, so a long run of digits cannot overflow n.
        if (n > 65535) return false;
      }
      // The number as written without leading zeros (a tail of the text);
      // the scheme's default port is no port.
      std::size_t digits = std::min(port.find_first_not_of('0'), port.size() - 1);
      // "00443" is cut to "443", and an all-zero port keeps its last "0". The result is still a
      // view of the text.
      port.remove_prefix(digits);
      if (port != default_port(protocol)) v_[UrlPattern::Port] = port;
    }
  }
  std::size_t q = first_of(rest, '?', '#', '?');
  std::string_view path = rest.substr(0, q);
  rest = rest.substr(q);
  if (special && path.empty()) {
    v_[UrlPattern::Pathname] = "/";
  } else if (special && has_dot_segments(path)) {
    keep(UrlPattern::Pathname, remove_dot_segments(path));
  } else {
    v_[UrlPattern::Pathname] = path;
  }
  if (!rest.empty() && rest[0] == '?') {
    std::size_t h = rest.find('#');
    // h counts from the "?", which is not part of the search: in "?a=b#c" h is 4 and the three
    // characters "a=b" are kept.
    v_[UrlPattern::Search] = rest.substr(1, h == std::string_view::npos ? h : h - 1);
    rest = h == std::string_view::npos ? std::string_view() : rest.substr(h);
  }
  if (!rest.empty() && rest[0] == '#') v_[UrlPattern::Hash] = rest.substr(1);
  return true;
}

}  // namespace context
