/*
 * Runs a browser sign-in: takes a new generation number, opens the loopback listener, sends the
 * browser to the site with a return address, waits for it to come back and trades the returned
 * code for a session. The listener comes first because its port is part of that address. The
 * generation number in the shared SignIns ends older attempts: each compares its own number before
 * opening the browser and on every round of waiting. Outcomes reach the caller through `done`,
 * which the exchange calls when its request ends.
 */
#include "account/auth/sign_in.hpp"

#include "account/auth/browser_return.hpp"
#include "account/auth/loopback_listener.hpp"
#include "account/auth/pkce.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "remote/remote.hpp"

namespace auth {

namespace {

constexpr std::size_t kReadLimit = 8192;

void bring_main_forward(platform::App& app) {
  if (!app.has_window("main")) return;
  (void)app.unminimize("main");
  (void)app.focus("main");
}

// Code and verifier are copied into the request body and the callback holds only `done`, so
// neither the context nor the two strings have to outlive this call.
void exchange(const SignInContext& context, const std::string& code, const std::string& verifier,
              std::function<void(core::Status)> done) {
  core::http::Request request;
  request.method = "POST";
  request.url = context.base + "/api/auth/desktop/exchange";
  request.headers = {{"Content-Type", "application/json"}};
  core::Json body = core::Json::object();
  body["code"] = code;
  body["verifier"] = verifier;
  request.body = core::compact(body);
  // The session arrives as the answer's Set-Cookie headers, which the client
  // hands to its cookie store; the body is of no interest.
  request.on_body = [](std::string_view) { return true; };
  context.client.fetch(std::move(request), [done = std::move(done)](core::Result<core::http::Response> answer) {
    if (!answer) return done(core::fail(kCannotReach));
    // Every status outside 200 to 299 gives the same text, a server error such as 500 included.
    if (answer->status < 200 || answer->status > 299) return done(core::fail(kExpired));
    done({});
  });
}

// Opens the browser at `url` for the sign-in of `generation`, unless a newer
// sign-in has superseded it by the time its turn comes.
core::Status open_browser(const SignInContext& context, std::uint64_t generation, const std::string& url) {
  // The generation is compared only once the lock is held, since a newer sign-in may have started
  // while this one waited for its turn.
  std::lock_guard turn(context.sign_ins.browser_turn);
  if (context.sign_ins.generation.load() != generation) return core::fail(kSuperseded);
  if (auto opened = context.app.opener().open_url(url); !opened) return core::fail(kNoBrowser + opened.error());
  return {};
}

}  // namespace

void sign_in(const SignInContext& context, std::function<void(core::Status)> done) {
  // The increment both claims a number and supersedes the others: if the counter goes from 4 to 5,
  // the sign-in holding 4 finds the mismatch at its next check.
  const std::uint64_t generation = ++context.sign_ins.generation;
  ProofKey key = new_proof_key();

  auto listener = LoopbackListener::open();
  if (!listener) return done(core::fail(listener.error()));

  std::string return_url =
      "http://127.0.0.1:" + std::to_string(listener->port()) + "/signed-in?challenge=" + key.challenge;
  // The return address has its own '?' and '=', so it is encoded whole to stay a single query
  // value.
  std::string browser_url = context.base + "/api/auth/start?return=" + core::percent_encode_all(return_url);
  if (auto opened = open_browser(context, generation, browser_url); !opened) return done(opened);
  const auto deadline = std::chrono::steady_clock::now() + context.waits.overall;

  // Both checks run between connections, so a superseded or late sign-in ends only after the
  // current wait: with the default waits, up to one second for a connection and five more for its
  // request.
  while (true) {
    if (context.sign_ins.generation.load() != generation) return done(core::fail(kSuperseded));
    if (std::chrono::steady_clock::now() > deadline) return done(core::fail(kTookTooLong));

    auto connection = listener->accept(context.waits.accept);
    if (!connection) continue;
    std::string request = core::utf8_lossy(connection->read_once(kReadLimit, context.waits.read));
    // A request that yields no query is answered as not found and doesn't end the sign-in; the
    // browser's real return may still follow.
    auto query = signed_in_query(request);
    if (!query) {
      connection->write_all_and_shutdown(kNotFound);
      continue;
    }

    auto state = query->find("zephrin-signin");
    auto code = query->find("code");
    // The end checks come before the values are read, and a code without the "ok" state counts as
    // a failure.
    bool success = state != query->end() && state->second == "ok" && code != query->end();
    connection->write_all_and_shutdown(page(success ? kSignedInPage : kFailedPage));
    // Destroys the connection now, so that the browser isn't kept waiting while the code is
    // exchanged.
    connection.reset();
    bring_main_forward(context.app);
    if (!success) return done(core::fail(kDidNotFinish));
    return exchange(context, code->second, key.verifier, std::move(done));
  }
}

core::Status sign_in(const SignInContext& context) {
  return core::wait_for<core::Status>([&](std::function<void(core::Status)> done) { sign_in(context, std::move(done)); });
}

void sign_in_command(platform::App& app, const dispatch::Args&, dispatch::Answer answer) {
  auto remote = app.state<remote::Remote>();
  auto sign_ins = app.state<SignIns>();
  if (!remote || !sign_ins) return answer(core::fail(kCannotReach));
  // The remote and the counter live as long as the application.
  sign_in(SignInContext{app, *sign_ins, remote->base(), remote->client(), Waits{}},
          [answer = std::move(answer)](core::Status done) {
            if (!done) return answer(core::fail(done.error()));
            answer(core::Json(nullptr));
          });
}

}  // namespace auth
