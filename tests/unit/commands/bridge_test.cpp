#include "commands/bridge.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "commands/event_commands.hpp"
#include "context/app_context.hpp"
#include "platform/call_limits.hpp"
#include "platform/memory/memory_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;

struct BridgeTest : ::testing::Test {
  BridgeTest() : context(context::build_context({})) {
    dispatcher.add("app_info", [](platform::App&, const dispatch::Args&) -> core::Result<Json> { return Json("info"); });
    dispatcher.add("game_running", [](platform::App&, const dispatch::Args&) -> core::Result<Json> {
      return Json(nullptr);
    });
    bridge = std::make_unique<bridge::Bridge>(app, context.gate, std::vector<std::string>{"zephrin", "kiv-launcher"},
                                              dispatcher);
    bridge->add_plugin("event", event_commands::run);
    app.set_call_handler([this](platform::Call c) { bridge->handle(std::move(c)); });
    for (const char* label : {"main", "app-settings", "kiv-launcher", "game-f1e9e0b91720f74f"}) {
      platform::WindowSpec window_spec;
      window_spec.label = label;
      EXPECT_TRUE(app.create_window(window_spec).ok());
    }
  }

  core::Result<Json> call(const std::string& label, const std::string& url, const std::string& key,
                          Json args = Json::object(), std::uint64_t frame = 1) {
    return app.call(label, url, key, std::move(args), frame).get();
  }
  core::Result<Json> call_text(const std::string& label, const std::string& url, const std::string& key,
                               std::string text) {
    return app.call_text(label, url, key, std::move(text)).get();
  }

  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path()};
  context::AppContext context;
  dispatch::Dispatcher dispatcher;
  std::unique_ptr<bridge::Bridge> bridge;
};

TEST_F(BridgeTest, ClassifiesByTheCallingFramesAddress) {
  struct Case {
    const char* label;
    const char* url;
    const char* key;
    const char* answer;  // null: refused
  };
  const Case cases[] = {
      {"main", "zephrin://localhost/", "app_info", "info"},
      {"main", "zephrin://localhost/library/x?y#z", "app_info", "info"},
      {"main", "http://zephrin.localhost/x", "app_info", "info"},
      // A cross-origin frame inside the main window does not borrow its origin.
      {"main", "http://127.0.0.1:4000/frame.html", "app_info", nullptr},
      {"main", "https://zephrin.localhost/", "app_info", nullptr},
      {"main", "about:blank", "app_info", nullptr},
      {"app-settings", "zephrin://localhost/", "app_info", "info"},
      {"app-settings", "http://zephrin.localhost/", "app_info", nullptr},
      {"app-settings", "http://zephrin.localhost/app-settings/general", "app_info", "info"},
      {"kiv-launcher", "kiv-launcher://localhost/", "app_info", nullptr},
      {"game-f1e9e0b91720f74f", "http://127.0.0.1:5173/", "app_info", nullptr},
      {"Main", "zephrin://localhost/", "app_info", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(c.label, c.url, c.key);
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << c.label << " " << c.url << ": " << r.error();
      EXPECT_EQ(*r, Json(c.answer));
    } else {
      ASSERT_FALSE(r.ok()) << c.label << " " << c.url;
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

// The decision the bridge asks for, from the page's address as it stands,
// is the one the grants give for the page classed and copied: for every key
// and window, on addresses that parse in more than one way or not at all.
TEST_F(BridgeTest, DecidesOnTheAddressAsTheGrantsRead) {
  const std::vector<std::string> schemes = {"zephrin", "kiv-launcher"};
  const char* urls[] = {"ZEPHRIN://localhost/", "Kiv-Launcher://x/", "HTTP://Zephrin.LocalHost/a",
                        "http://zephrin.localhost:80/", "http://zephrin.localhost:0080/./a/../",
                        "http:\\\\zephrin.localhost\\app-settings\\x", "http://u:p@kiv-launcher.localhost/",
                        "http://kiv-launcher.localhost@evil.test/", "http://LOCALHOST:5173/", "http://127.0.0.1:065535/",
                        "http://127.0.0.1:65536/", "http://[::1]:5173/", "http://[::1:5173/", "about:blank",
                        "no address", ""};
  const char* labels[] = {"main", "app-settings", "kiv-launcher", "game-f1e9e0b91720f74f", "Main"};
  std::vector<std::string> keys = {"game_running", "plugin:kiv|new_game", "no_such_key"};
  for (const auto& [key, grants] : context.gate.allowed()) keys.push_back(key);
  int admitted = 0;
  for (const auto& key : keys) {
    for (const char* label : labels) {
      for (const char* url : urls) {
        platform::Call c;
        c.key = key;
        c.label = label;
        c.url = url;
        auto origin = context::classify_origin(c.url, schemes);
        bool expected = context.gate.resolve(key, label, label, origin).has_value();
        EXPECT_EQ(bridge::admitted(context.gate, schemes, c), expected) << key << " from " << label << " on " << url;
        admitted += expected ? 1 : 0;
      }
    }
  }
  EXPECT_GT(admitted, 0);
}

// The gate decides before anything reads the arguments: a refused key is
// refused whatever they are, and only an admitted command meets the argument
// readers, which refuse what is not an object.
TEST_F(BridgeTest, TheGateDecidesBeforeTheArgumentsAreRead) {
  const Json shapes[] = {Json(5), Json::array({1}), Json("text"), Json(nullptr), Json(true),
                         Json(Json::value_t::discarded), Json::object()};
  for (const auto& args : shapes) {
    SCOPED_TRACE(args.is_discarded() ? "discarded" : args.dump());
    EXPECT_EQ(call("main", "zephrin://localhost/", "game_cancel", args).error(),
              "Command game_cancel not allowed by ACL");
    EXPECT_EQ(call("kiv-launcher", "kiv-launcher://localhost/", "plugin:kiv|new_game", args).error(),
              "Command plugin:kiv|new_game not allowed by ACL");
    EXPECT_EQ(call("main", "http://127.0.0.1:4000/", "app_info", args).error(), "Command app_info not allowed by ACL");
    EXPECT_EQ(call("main", "zephrin://localhost/", "plugin:event|emit", args).error().rfind("invalid args `", 0), 0u);
    auto admitted = call("main", "zephrin://localhost/", "app_info", args);
    if (args.is_object()) {
      EXPECT_TRUE(admitted.ok());
    } else {
      EXPECT_EQ(admitted.error().rfind("invalid args `args` for command `app_info`: invalid type: ", 0), 0u)
          << admitted.error();
    }
  }
}

// A key is all of its bytes: one that holds a NUL is a key no grant names.
TEST_F(BridgeTest, KeysAreComparedWhole) {
  using namespace std::string_literals;
  for (auto key : {"app_info\0zzz"s, "app_info\0"s, "\0app_info"s, "plugin:event\0|emit"s, "plugin:event|emit\0"s}) {
    auto r = call("main", "zephrin://localhost/", key, Json{{"event", "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Command " + key + " not allowed by ACL");
  }
}

TEST_F(BridgeTest, RefusalsAndUnknownCommands) {
  // Known to the dispatcher, granted to no window.
  EXPECT_EQ(call("main", "zephrin://localhost/", "game_running").error(), "Command game_running not allowed by ACL");
  // Unknown to every table: refused, not "not found".
  EXPECT_EQ(call("main", "zephrin://localhost/", "no_such").error(), "Command no_such not allowed by ACL");
  EXPECT_EQ(call("kiv-launcher", "kiv-launcher://localhost/", "plugin:kiv|nope").error(),
            "Command plugin:kiv|nope not allowed by ACL");
  // Granted, but no command of that name in this build: "not found" with the
  // plugin command's own name.
  EXPECT_EQ(call("kiv-launcher", "kiv-launcher://localhost/", "plugin:image|size").error(),
            "Command size not found");
  // Granted application command that this build's dispatcher lacks.
  EXPECT_EQ(call("main", "zephrin://localhost/", "sign_in").error().rfind("Command sign_in not", 0), 0u);
}

TEST_F(BridgeTest, EventsReachOnlyAdmittedListeners) {
  auto listened = call("main", "zephrin://localhost/", "plugin:event|listen", Json{{"event", "game-download"}, {"handler", 3}}, 7);
  ASSERT_TRUE(listened.ok()) << listened.error();
  // A cross-origin frame of the same window may not listen.
  EXPECT_EQ(call("main", "http://127.0.0.1:4000/", "plugin:event|listen", Json{{"event", "game-download"}, {"handler", 1}}, 9)
                .error(),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_FALSE(call("game-f1e9e0b91720f74f", "http://127.0.0.1:5173/", "plugin:event|listen",
                    Json{{"event", "game-download"}, {"handler", 1}})
                   .ok());
  app.emit("game-download", Json{{"id", "x"}});
  auto got = app.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].label, "main");
  EXPECT_EQ(got[0].frame, 7u);
  EXPECT_EQ(got[0].handler, 3u);
  EXPECT_EQ(got[0].payload, (Json{{"id", "x"}}));

  // emit_to one window; unlisten stops delivery.
  ASSERT_TRUE(call("app-settings", "zephrin://localhost/app-settings/", "plugin:event|listen",
                   Json{{"event", "settings-section"}, {"handler", 1}}, 2)
                  .ok());
  ASSERT_TRUE(call("main", "zephrin://localhost/", "plugin:event|emit_to",
                   Json{{"target", "app-settings"}, {"event", "settings-section"}, {"payload", "about"}})
                  .ok());
  ASSERT_TRUE(call("main", "zephrin://localhost/", "plugin:event|unlisten", Json{{"event", "game-download"}, {"handler", 3}}, 7).ok());
  app.emit("game-download", Json(1));
  got = app.deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].label, "app-settings");
  EXPECT_EQ(got[1].payload, Json("about"));

  EXPECT_EQ(call("main", "zephrin://localhost/", "plugin:event|listen", Json{{"event", "bad name!"}, {"handler", 1}}).error(),
            "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
            "`/`, `:` and `_`.");
}

// A page cannot take the application down with deeply nested arguments: a
// value nested deeper than the reader allows is the argument error, whatever
// the command.
TEST_F(BridgeTest, DeeplyNestedArgumentsAreRefused) {
  auto nested = [](std::size_t depth) {
    Json root = Json::array();
    Json* at = &root;
    for (std::size_t i = 1; i < depth; ++i) {
      at->push_back(Json::array());
      at = &at->back();
    }
    return root;
  };
  // Built by moving, never by copying: a copy of a deep value recurses.
  auto emit_args = [&](std::size_t depth) {
    Json args{{"event", "e2e-deep"}};
    args["payload"] = nested(depth);
    return args;
  };
  const std::string refused = "arrays and objects nested deeper than 256 levels";
  auto emitted = call("main", "zephrin://localhost/", "plugin:event|emit", emit_args(100000));
  ASSERT_FALSE(emitted.ok());
  EXPECT_EQ(emitted.error(), "invalid args `payload` for command `emit`: " + refused);
  Json to{{"target", "main"}, {"event", "e2e-deep"}, {"payload", Json::object()}};
  to["payload"]["inner"] = nested(300);
  auto emitted_to = call("main", "zephrin://localhost/", "plugin:event|emit_to", std::move(to));
  ASSERT_FALSE(emitted_to.ok());
  EXPECT_EQ(emitted_to.error(), "invalid args `payload` for command `emit_to`: " + refused);

  // Inside the arguments object a value may nest 255 levels: the whole text
  // then nests 256.
  EXPECT_TRUE(call("main", "zephrin://localhost/", "plugin:event|emit", emit_args(255)).ok());
  EXPECT_FALSE(call("main", "zephrin://localhost/", "plugin:event|emit", emit_args(256)).ok());
}

// The page's argument text is read only for a call the gate admitted, and
// only down to the depth limit: 4 MiB of unclosed arrays (about the most a
// call may carry) cost a refused call nothing, and an admitted one the first
// 257 levels. A longer text is refused unread, and so is a key that long.
TEST_F(BridgeTest, ArgumentTextsAreReadAfterTheGateAndOnlyToTheDepthLimit) {
  const std::string open(platform::kMaxArgumentBytes - 64, '[');
  const std::string over(platform::kMaxArgumentBytes + 1, '[');
  const std::string too_deep = "arrays and objects nested deeper than 256 levels";
  const std::string not_a_map = "invalid type: text that is not JSON, expected a map";
  auto levels = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* url;
    std::string key;
    std::string text;
    std::string error;  // empty: answered
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/", "app_info", open, "Command app_info not allowed by ACL"},
      {"zephrin://localhost/", "game_cancel", open, "Command game_cancel not allowed by ACL"},
      {"http://127.0.0.1:4000/", "plugin:event|emit", "{\"event\":\"x\",\"payload\":" + open,
       "Command plugin:event|emit not allowed by ACL"},
      {"zephrin://localhost/", "app_info", open, "invalid args `args` for command `app_info`: " + too_deep},
      {"zephrin://localhost/", "app_info", "{\"a\":" + open, "invalid args `a` for command `app_info`: " + too_deep},
      {"zephrin://localhost/", "plugin:event|emit", "{\"event\":\"x\",\"payload\":" + open,
       "invalid args `payload` for command `emit`: " + too_deep},
      {"zephrin://localhost/", "plugin:event|emit", "{\"event\":\"x\",\"payload\":" + levels(256) + "}",
       "invalid args `payload` for command `emit`: " + too_deep},
      {"zephrin://localhost/", "plugin:event|emit", "{\"event\":\"x\",\"payload\":" + levels(255) + "}", ""},
      {"zephrin://localhost/", "app_info", "{}", ""},
      {"zephrin://localhost/", "app_info", "", "invalid args `args` for command `app_info`: " + not_a_map},
      {"zephrin://localhost/", "app_info", "[[[", "invalid args `args` for command `app_info`: " + not_a_map},
      {"zephrin://localhost/", "app_info", over, platform::kArgumentsTooLong},
      {"http://127.0.0.1:4000/", "app_info", over, "Command app_info not allowed by ACL"},
      {"zephrin://localhost/", "app_info" + std::string(platform::kMaxKeyBytes, 'x'), "{}", platform::kKeyTooLong},
      {"zephrin://localhost/", "app_info" + std::string(platform::kMaxKeyBytes - 8, 'x'), "{}",
       "Command app_info" + std::string(platform::kMaxKeyBytes - 8, 'x') + " not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.key.substr(0, 40) + " " + c.text.substr(0, 40));
    auto r = call_text("main", c.url, c.key, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A long argument text is read on the blocking pool, not on the thread that
// hands the call over (the UI thread), so one page's long text does not hold
// up other pages' calls; a short one is read at once and its call keeps its
// place (it takes effect after the long one, on whichever thread ends that).
TEST_F(BridgeTest, LongArgumentTextsAreReadAwayFromTheCallingThread) {
  std::mutex m;
  std::vector<std::pair<std::thread::id, std::size_t>> seen;  // thread, payload size
  bridge->add_plugin("event", [&](platform::App&, platform::Call& call, const std::string&) {
    std::lock_guard lock(m);
    seen.emplace_back(std::this_thread::get_id(), call.args["payload"].size());
    call.reply(Json(nullptr));
    return true;
  });
  std::string flat = "{\"event\":\"x\",\"payload\":[1";
  for (int i = 1; i < 1024 * 1024; ++i) flat += ",1";
  flat += "]}";
  ASSERT_TRUE(call_text("main", "zephrin://localhost/", "plugin:event|emit", flat).ok());
  ASSERT_TRUE(call_text("main", "zephrin://localhost/", "plugin:event|emit", R"({"event":"x","payload":[1,2]})").ok());
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].first, std::this_thread::get_id());
  EXPECT_EQ(seen[0].second, 1024u * 1024u);
  EXPECT_EQ(seen[1].second, 2u);
}

// A text long enough to be read on the blocking pool: `object` (a JSON
// object text) with a key no command reads, holding 256 KiB of numbers.
std::string padded(const std::string& object) {
  std::string pad = "[1";
  while (pad.size() < 256 * 1024) pad += ",1";
  return object.substr(0, object.size() - 1) + ",\"pad\":" + pad + "]}";
}

platform::Call page_call(const std::string& key, std::string text, std::uint64_t frame = 7,
                         std::uint64_t document = 0) {
  platform::Call c{"main", frame, "zephrin://localhost/", key, Json(nullptr)};
  c.args_text = std::move(text);
  c.document = document;
  return c;
}

// A page's calls take effect in the order it made them, whatever the length
// of each one's text: a long listen and then a short unlisten of its handler
// leave no listener; a long emit and two short ones reach the listeners in
// the order made.
TEST_F(BridgeTest, CallsTakeEffectInTheOrderThePageMadeThem) {
  auto listen = app.send(page_call("plugin:event|listen", padded(R"({"event":"gone","handler":1})")));
  auto unlisten = app.send(page_call("plugin:event|unlisten", R"({"event":"gone","handler":1})"));
  ASSERT_TRUE(listen.get().ok());
  ASSERT_TRUE(unlisten.get().ok());
  app.emit("gone", Json(nullptr));
  EXPECT_TRUE(app.deliveries().empty());

  ASSERT_TRUE(call("main", "zephrin://localhost/", "plugin:event|listen", Json{{"event", "ord"}, {"handler", 2}}, 7).ok());
  std::vector<std::future<core::Result<Json>>> emits;
  emits.push_back(app.send(page_call("plugin:event|emit", padded(R"({"event":"ord","payload":1})"))));
  emits.push_back(app.send(page_call("plugin:event|emit", R"({"event":"ord","payload":2})")));
  emits.push_back(app.send(page_call("plugin:event|emit", R"({"event":"ord","payload":3})")));
  for (auto& e : emits) ASSERT_TRUE(e.get().ok());
  std::vector<Json> order;
  for (const auto& d : app.deliveries()) order.push_back(d.payload);
  EXPECT_EQ(order, (std::vector<Json>{1, 2, 3}));
}

// A call belongs to its document: one whose document is gone by the time it
// would take effect is answered "The page has gone away." and does nothing,
// whether its text was read at once or on the pool.
TEST_F(BridgeTest, ACallOfADocumentThatIsGoneDoesNothing) {
  app.document_starts("main", 7, 100);
  app.document_starts("main", 7, 101);  // the frame goes on to another document
  for (const std::string& text : {std::string(R"({"event":"e","handler":1})"), padded(R"({"event":"e","handler":1})")}) {
    auto r = app.send(page_call("plugin:event|listen", text, 7, 100)).get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), platform::kPageGone);
  }
  EXPECT_EQ(app.send(page_call("app_info", "{}", 7, 100)).get().error(), platform::kPageGone);
  ASSERT_TRUE(app.send(page_call("plugin:event|listen", R"({"event":"e","handler":1})", 7, 101)).get().ok());
  // The listener that a gone document would add is not recorded either.
  EXPECT_FALSE(app.listen("main", 7, 100, "e", 2));
  app.emit("e", Json(nullptr));
  auto got = app.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handler, 1u);
  // A new document forgets the listeners of the one before.
  app.document_starts("main", 7, 102);
  app.emit("e", Json(nullptr));
  EXPECT_EQ(app.deliveries().size(), 1u);
}

// The page is told that the application holds a call's arguments once they
// are read, also while the command still waits: a short text, a long one
// (read on the pool) and one in a file. A refused call's are never read.
TEST_F(BridgeTest, ThePageIsToldWhenItsArgumentsAreHeld) {
  std::mutex m;
  std::vector<dispatch::Answer> waiting;
  dispatcher.add_later("game_install", [&](platform::App&, const dispatch::Args&, dispatch::Answer answer) {
    std::lock_guard lock(m);
    waiting.push_back(std::move(answer));
  });
  auto file_of = [](const std::string& text) {
    int fd = memfd_create("args", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return std::make_shared<const core::Fd>(fd);
  };
  struct Case {
    const char* name;
    const char* url;
    std::string text;  // empty: the text below in a file
    bool held;
  };
  const Case cases[] = {
      {"short", "zephrin://localhost/", R"({"id":"a","version":"1"})", true},
      {"long", "zephrin://localhost/", padded(R"({"id":"a","version":"1"})"), true},
      {"file", "zephrin://localhost/", "", true},
      {"refused", "http://127.0.0.1:4000/", R"({"id":"a","version":"1"})", false},
  };
  std::vector<std::future<core::Result<Json>>> answers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<std::promise<void>>();
    auto told = held->get_future();
    platform::Call call = page_call("game_install", c.text);
    call.url = c.url;
    if (c.text.empty()) {
      call.args_text.reset();
      call.args_file = file_of(padded(R"({"id":"a","version":"1"})"));
    }
    call.arguments_held = [held] { held->set_value(); };
    auto answer = app.send(std::move(call));
    if (c.held) {
      EXPECT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the command waits";
      answers.push_back(std::move(answer));
    } else {
      EXPECT_FALSE(answer.get().ok());
      EXPECT_EQ(told.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
  }
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(m);
    if (waiting.size() == answers.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(waiting.size(), answers.size());
  for (auto& answer : waiting) answer(Json("done"));
  for (auto& answer : answers) EXPECT_EQ(answer.get().value(), Json("done"));
}

// A long text may come as a file, which is read only for an admitted call,
// on the pool, and only when it holds no more than the limit.
TEST_F(BridgeTest, ArgumentFilesAreReadOnlyForAdmittedCalls) {
  auto file_of = [](const std::string& text) {
    int fd = memfd_create("args", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return std::make_shared<const core::Fd>(fd);
  };
  auto with_file = [&](const char* url, std::shared_ptr<const core::Fd> file) {
    platform::Call c{"main", 7, url, "plugin:event|emit", Json(nullptr)};
    c.args_file = std::move(file);
    return app.send(std::move(c)).get();
  };
  auto answered = with_file("zephrin://localhost/", file_of(padded(R"({"event":"f","payload":5})")));
  EXPECT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(with_file("zephrin://localhost/", file_of(std::string(platform::kMaxArgumentBytes + 1, ' '))).error(),
            platform::kArgumentsTooLong);
  // A folder cannot be read: only the admitted call tries.
  auto folder = std::make_shared<const core::Fd>(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(with_file("http://127.0.0.1:4000/", folder).error(), "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(with_file("zephrin://localhost/", folder).error().rfind("The arguments could not be read: ", 0), 0u);
  std::vector<Json> emitted;
  for (const auto& e : app.events()) emitted.push_back(e.payload);
  EXPECT_EQ(emitted, std::vector<Json>{5});
}

// What a command does not read cannot fail its call: a repeated key, or an
// escape of half a surrogate pair (read as U+FFFD), fails only a command that
// reads the key it is under.
TEST_F(BridgeTest, OnlyWhatTheCommandReadsCanFailTheCall) {
  struct Case {
    const char* key;
    std::string text;
    std::string error;  // empty: answered
  };
  const Case cases[] = {
      {"app_info", R"({"a":{"b":1,"b":2},"c":1,"c":2})", ""},
      {"app_info", R"({"a":"\ud83d","\udc00":["\ud83d\ud83d\ude00"]})", ""},
      {"plugin:event|emit", R"({"event":"x","payload":{"t":"\ud83d"}})",
       "invalid args `payload` for command `emit`: unpaired surrogate in a \\u escape"},
      {"plugin:event|emit", R"({"event":"x","payload":{"t":1,"t":2}})",
       "invalid args `payload` for command `emit`: duplicate key `t`"},
      {"plugin:event|emit", R"({"event":"x","event":"y"})",
       "invalid args `event` for command `emit`: duplicate field `event`"},
      {"plugin:event|emit", R"({"event":"x","payload":"\ud83d\ude00","other":"\udfff"})", ""},
      {"plugin:event|listen", R"({"event":"x","handler":4294967296})",
       "invalid args `handler` for command `listen`: invalid value: 4294967296, expected u32"},
      {"plugin:event|listen", R"({"event":"x","handler":-1})",
       "invalid args `handler` for command `listen`: invalid type: -1, expected u32"},
      {"plugin:event|listen", R"({"event":"x","handler":4294967295})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    auto r = call_text("main", "zephrin://localhost/", c.key, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The string that held both halves of a pair arrives whole.
  std::vector<Json> emitted;
  for (const auto& e : app.events()) emitted.push_back(e.payload);
  EXPECT_EQ(emitted, std::vector<Json>{Json("\xF0\x9F\x98\x80")});
}

}  // namespace
