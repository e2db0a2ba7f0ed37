/*
 * Chooses the address that a script's call carries: of_caller takes the frame's present address
 * only while same_origin matches it with the starting one.
 */
#include "document_address.hpp"

#include <glib.h>

namespace document_address {

namespace {

std::string without_fragment(const std::string& address) { return address.substr(0, address.find('#')); }

bool same_text(const char* a, const char* b) {
  // Two absent parts match; an absent one differs from a present one.
  if (!a || !b) return a == b;
  return g_ascii_strcasecmp(a, b) == 0;
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
  GUri* ua = g_uri_parse(a.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  GUri* ub = g_uri_parse(b.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  bool same = false;
  if (ua && ub && same_text(g_uri_get_scheme(ua), g_uri_get_scheme(ub))) {
    const char* host = g_uri_get_host(ua);
    if (host && *host) {
      same = same_text(host, g_uri_get_host(ub)) && g_uri_get_port(ua) == g_uri_get_port(ub);
    } else {
      // Without a host, "about:blank#a" matches "about:blank", but "about:srcdoc" does not.
      same = without_fragment(a) == without_fragment(b);
    }
  }
  if (ua) g_uri_unref(ua);
  if (ub) g_uri_unref(ub);
  return same;
}

std::string of_caller(const std::string& started_at, const std::string& frame_now) {
  return same_origin(started_at, frame_now) ? frame_now : started_at;
}

}  // namespace document_address
