#pragma once
// What the browser sends back to the sign-in listener, and what it is shown.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

// The query of a "GET /signed-in?..." request, read from the request's text:
// names as sent, values with '+' as space and percent-escapes decoded; the
// last of repeated names wins. None when the request is anything else.
std::optional<std::map<std::string, std::string>> signed_in_query(std::string_view request);

// The whole HTTP answer (head and page) that shows `message` in the browser.
std::string page(std::string_view message);

// The answer to every other request on the listener.
inline constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

inline constexpr std::string_view kSignedInPage =
    "You're signed in to Zephrin. You can close this tab and go back to the app.";
inline constexpr std::string_view kFailedPage =
    "Zephrin couldn't sign you in. Close this tab and try again from the app.";

}  // namespace auth
