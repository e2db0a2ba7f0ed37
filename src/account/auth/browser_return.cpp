/*
 * Parses the request a browser makes on its return from sign-in, and builds the HTML answer it is
 * shown. Both work on text alone and touch no socket: the request's first line is narrowed to its
 * target, then split into path and query, and the answer comes back as one string ready to send.
 */
#include "account/auth/browser_return.hpp"

#include "core/url.hpp"

namespace auth {

std::optional<std::map<std::string, std::string>> signed_in_query(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 4 || line.substr(0, 4) != "GET ") return std::nullopt;
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));

  std::string_view path = target, query;
  if (auto mark = target.find('?'); mark != target.npos) {
    path = target.substr(0, mark);
    query = target.substr(mark + 1);
  }
  if (path != "/signed-in") return std::nullopt;

  std::map<std::string, std::string> values;
  // Takes one piece per turn up to the next '&'. For "a=1&b&c=x+y" it stores a as "1", skips b for
  // want of '=', and stores c as "x y".
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != piece.npos) {
      std::string value(piece.substr(eq + 1));
      for (char& c : value) {
        // This has to come before percent-decoding, or a literal plus sent as %2B would turn into
        // a space too.
        if (c == '+') c = ' ';
      }
      values[std::string(piece.substr(0, eq))] = core::percent_decode_lossy(value);
    }
    if (amp == query.npos) break;
    query.remove_prefix(amp + 1);
  }
  return values;
}

std::string page(std::string_view message) {
  std::string doc =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>Zephrin</title></head>"
      "<body style=\"margin:0;min-height:100vh;display:grid;place-items:center;background:#080b1b;"
      "color:#eef1fb;font:18px system-ui,sans-serif\">"
      "<p style=\"max-width:32ch;text-align:center;line-height:1.5\">";
  doc += message;
  doc += "</p></body></html>";
  // The length counts bytes, not characters, and is taken once the message is in the page.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(doc.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + doc;
}

}  // namespace auth
