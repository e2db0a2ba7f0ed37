#include "core/url.hpp"

#include <glib.h>

#include <cstring>
#include <memory>

namespace core {
namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

constexpr GUriFlags kFlags =
    GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_NON_DNS);

std::optional<Url> from_guri(GUri* u) {
  Url url;
  const char* scheme = g_uri_get_scheme(u);
  if (!scheme) return std::nullopt;
  char* lower = g_ascii_strdown(scheme, -1);
  url.scheme = lower;
  g_free(lower);
  if (const char* ui = g_uri_get_userinfo(u)) url.userinfo = ui;
  if (const char* h = g_uri_get_host(u)) {
    // GLib splits the userinfo off at the first "@" and keeps any later one
    // in the host, which then names no host.
    if (std::strchr(h, '@')) return std::nullopt;
    char* hl = g_ascii_strdown(h, -1);
    url.host = hl;
    g_free(hl);
  }
  int port = g_uri_get_port(u);
  bool default_port = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
  if (port >= 0 && !default_port) url.port = port;
  url.path = g_uri_get_path(u);
  if (const char* q = g_uri_get_query(u)) url.query = q;
  if (const char* f = g_uri_get_fragment(u)) url.fragment = f;
  return url;
}

// GLib gives an IPv6 address without the brackets it is written in.
std::string written_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // GLib reads up to the first NUL; a URL holds none.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  UriPtr u(g_uri_parse(s.c_str(), kFlags, nullptr));
  if (!u) return std::nullopt;
  return from_guri(u.get());
}

Result<Url> Url::parse_or_reason(std::string_view text) {
  std::string s(text);
  GError* error = nullptr;
  UriPtr u(g_uri_parse(s.c_str(), kFlags, &error));
  if (!u) {
    std::string why = error != nullptr ? error->message : "invalid URI";
    g_clear_error(&error);
    return fail(why);
  }
  auto url = from_guri(u.get());
  if (!url) return fail("URI has no scheme");
  return *url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  if (reference.find('\0') != std::string_view::npos) return std::nullopt;
  std::string base = to_string();
  std::string ref(reference);
  UriPtr b(g_uri_parse(base.c_str(), kFlags, nullptr));
  if (!b) return std::nullopt;
  UriPtr r(g_uri_parse_relative(b.get(), ref.c_str(), kFlags, nullptr));
  if (!r) return std::nullopt;
  return from_guri(r.get());
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  // Without a host, "//" is written only before a path that begins with "/"
  // (or none), so the path's first segment never turns into a host; a path
  // that begins with "//" needs it for the same reason.
  bool authority = !host.empty() || path.starts_with("//") ||
                   ((scheme == "http" || scheme == "https" || scheme == "zephrin" || scheme == "kiv-launcher" ||
                     scheme == "file") &&
                    (path.empty() || path.front() == '/'));
  if (authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += written_host(host);
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + written_host(host);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // GLib's repair works on NUL-terminated text, so each run between NUL
  // bytes is repaired on its own and the NULs are kept.
  std::string out;
  out.reserve(bytes.size());
  for (;;) {
    std::size_t nul = bytes.find('\0');
    std::string_view run = bytes.substr(0, nul);
    if (!run.empty()) {
      gchar* valid = g_utf8_make_valid(run.data(), static_cast<gssize>(run.size()));
      out += valid;
      g_free(valid);
    }
    if (nul == std::string_view::npos) break;
    out.push_back('\0');
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return raw;
}

std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode(text)); }

std::string percent_encode_all(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

}  // namespace core
