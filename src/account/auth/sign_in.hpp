#pragma once
// Signing in through the system browser: the browser comes back to a
// one-shot loopback listener with a one-time code, which is traded, with a
// proof key that never left the application, for the session cookies.
#include <chrono>
#include <functional>
#include <string>

#include "account/auth/sign_ins.hpp"
#include "commands/dispatcher.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace auth {

inline constexpr const char* kSuperseded = "superseded";
inline constexpr const char* kTookTooLong = "Signing in took too long. Try again.";
inline constexpr const char* kDidNotFinish = "Signing in didn't finish. Try again.";
inline constexpr const char* kCannotReach = "Zephrin can't reach the site. Check your connection and try again.";
inline constexpr const char* kExpired = "This sign-in expired or was already used. Sign in again.";
inline constexpr const char* kNoBrowser = "Zephrin couldn't open your browser: ";

// How long a sign-in waits; tests shorten them.
struct Waits {
  std::chrono::milliseconds overall{std::chrono::seconds(600)};  // from the browser's opening
  std::chrono::milliseconds accept{std::chrono::seconds(1)};     // per wait for a connection
  std::chrono::milliseconds read{std::chrono::seconds(5)};       // for a connection's request
};

// Everything one sign-in works with.
struct SignInContext {
  platform::App& app;
  SignIns& sign_ins;
  std::string base;                // the remote site, no trailing '/'
  const core::http::Client& client;  // the client whose cookie store keeps the session
  Waits waits;
};

// One sign-in from start to end: nothing when signed in, else the text for
// the user. The browser's return is waited for on the calling thread; then
// the code is exchanged for the session without a thread, and `done` gets
// the outcome from the exchange's end. Without `done`, the exchange is
// waited for too.
void sign_in(const SignInContext& context, std::function<void(core::Status)> done);
core::Status sign_in(const SignInContext& context);

// The sign_in command, with the application's shared Remote and SignIns.
void sign_in_command(platform::App& app, const dispatch::Args& args, dispatch::Answer answer);

}  // namespace auth
