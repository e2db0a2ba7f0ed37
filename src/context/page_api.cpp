/*
 * Holds the JavaScript that gives a page its calls into the application. kGlobal wraps the native
 * primitive in invoke(), which sends a command key and the UTF-8 bytes of the JSON arguments and
 * settles a promise with the answer; events come back through one sink and find their function by
 * a numeric id. The other scripts only build argument objects and pass them to invoke(). What they
 * share is window.__ZEPHRIN__, so kGlobal has to run before them, and its API object stays
 * unfrozen so that they can still attach their members.
 */
#include "context/page_api.hpp"

namespace context {

namespace {

// 1. The global object. The shell's extension leaves a native primitive on
// the global object; this script takes it over and removes it, so that pages
// only see window.__ZEPHRIN__. Every call names the calling frame by itself:
// nothing here tells the application who is calling.
constexpr std::string_view kGlobal = R"JS((function () {
  "use strict";
  var native = window.__zephrinIpc;
  // Keys travel as UTF-8, where a lone surrogate has no form: it becomes
  // U+FFFD, so such a key stays a key that no grant names.
  var toWellFormed = String.prototype.toWellFormed;
  function keyText(key) {
    var text = String(key);
    return toWellFormed ? toWellFormed.call(text) : text;
  }
  try { delete window.__zephrinIpc; } catch (e) {}
  if (!native) return;
  var limits = { key: native.maxKeyBytes, args: native.maxArgumentBytes,
                 keyTooLong: native.keyTooLong, argsTooLong: native.argumentsTooLong };
  // Arguments go as their UTF-8 bytes, encoded here (the engine's own
  // encoder is the fastest way to them). Bound now, before any page script
  // can replace the encoder's method.
  var encode = TextEncoder.prototype.encode.bind(new TextEncoder());
  // Each document gets an API bound to itself. The web engine hands the
  // window of a frame's first blank document on to the same-origin document
  // that follows, with what was put on it: so a blank document's API can be
  // replaced, every other document's cannot. An API taken from the blank
  // document stays bound to it and refuses once it is gone.
  var blank = String(location.href).indexOf("about:blank") === 0;
  var held = Object.getOwnPropertyDescriptor(window, "__ZEPHRIN__");
  if (held && !held.configurable) return;

  // Every call goes out, whatever its arguments: the command gate decides
  // first, then the command refuses arguments that are not a JSON object
  // (arguments that do not turn into JSON go as an empty text).
  function invoke(key, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {}
      var name = keyText(key);
      text = text === undefined ? "" : text;
      // A text longer in UTF-16 units than a limit in bytes is longer in
      // bytes too: refused at once, before it is converted (the native side
      // checks the bytes of every call).
      if (name.length > limits.key) return reject(limits.keyTooLong);
      if (text.length > limits.args) return reject(limits.argsTooLong);
      native.post(name, encode(text),
        function (answer) {
          try { resolve(JSON.parse(answer)); } catch (e) { reject(String(e)); }
        },
        function (error) { reject(error); });
    });
  }

  var handlers = new Map();
  var nextHandler = 1;
  native.sink(function (handler, name, payload) {
    var fn = handlers.get(handler);
    if (!fn) return;
    var value = null;
    try { value = JSON.parse(payload); } catch (e) {}
    try { fn({ event: name, id: handler, payload: value }); } catch (e) { console.error(e); }
  });

  function listen(name, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a function");
    var id = nextHandler++;
    handlers.set(id, handler);
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      return function unlisten() {
        handlers.delete(id);
        return invoke("plugin:event|unlisten", { event: name, handler: id });
      };
    }, function (error) {
      handlers.delete(id);
      throw error;
    });
  }

  var api = {
    invoke: invoke,
    event: Object.freeze({
      listen: listen,
      emit: function (name, payload) {
        return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, name, payload) {
        return invoke("plugin:event|emit_to",
          { target: target, event: name, payload: payload === undefined ? null : payload });
      }
    })
  };
  Object.defineProperty(window, "__ZEPHRIN__", { value: api, enumerable: false, configurable: blank, writable: false });
})();
)JS";

// 2-6. The platform plugins' page APIs, attached under their names when the
// global object exists. Their commands pass the command gate like any other.
constexpr std::string_view kAutostart = R"JS((function () {
  "use strict";
  var z = window.__ZEPHRIN__;
  if (!z || z.autostart) return;
  z.autostart = Object.freeze({
    enable: function () { return z.invoke("plugin:autostart|enable", {}); },
    disable: function () { return z.invoke("plugin:autostart|disable", {}); },
    isEnabled: function () { return z.invoke("plugin:autostart|is_enabled", {}); }
  });
})();
)JS";

// The page's alert and confirm become calls of the dialog service's message
// command. Such calls are answered asynchronously, so alert returns at once
// and confirm answers false; nothing is shown unless the gate admits them.
constexpr std::string_view kDialog = R"JS((function () {
  "use strict";
  var z = window.__ZEPHRIN__;
  if (!z || z.dialog) return;
  function options(o) { return typeof o === "string" ? { title: o } : (o || {}); }
  function message(text, o, kind) {
    var opts = options(o);
    return z.invoke("plugin:dialog|message", {
      message: String(text), title: opts.title === undefined ? null : opts.title,
      kind: opts.kind === undefined ? null : opts.kind, buttons: kind
    });
  }
  z.dialog = Object.freeze({
    message: function (text, o) { return message(text, o, "Ok"); },
    ask: function (text, o) { return message(text, o, "YesNo").then(function (a) { return a === "Yes" || a === true; }); },
    confirm: function (text, o) { return message(text, o, "OkCancel").then(function (a) { return a === "Ok" || a === true; }); },
    open: function (o) { return z.invoke("plugin:dialog|open", { options: o || {} }); },
    save: function (o) { return z.invoke("plugin:dialog|save", { options: o || {} }); }
  });
  window.alert = function (text) {
    z.dialog.message(text === undefined ? "" : text).catch(function () {});
  };
  window.confirm = function (text) {
    z.dialog.confirm(text === undefined ? "" : text).catch(function () {});
    return false;
  };
})();
)JS";

// The inner call() puts "plugin:notification|" before the command name and turns missing arguments
// into an empty object. Method and command names differ in places: removeChannel() calls
// `delete_channel` and pending() calls `get_pending`, so a renamed method must keep its command
// string, which has to agree with the notification manifest. A plain string is short for a title:
// sendNotification("Done") sends {"options":{"title":"Done"}}. createChannel() is the exception in
// shape, as the channel object itself becomes the arguments instead of being wrapped under a key.
constexpr std::string_view kNotification = R"JS((function () {
  "use strict";
  var z = window.__ZEPHRIN__;
  if (!z || z.notification) return;
  function call(name, args) { return z.invoke("plugin:notification|" + name, args || {}); }
  z.notification = Object.freeze({
    isPermissionGranted: function () { return call("is_permission_granted"); },
    requestPermission: function () { return call("request_permission"); },
    sendNotification: function (o) { return call("notify", { options: typeof o === "string" ? { title: o } : o }); },
    registerActionTypes: function (types) { return call("register_action_types", { types: types }); },
    pending: function () { return call("get_pending"); },
    active: function () { return call("get_active"); },
    cancel: function (ids) { return call("cancel", { notifications: ids }); },
    removeActive: function (list) { return call("remove_active", { notifications: list }); },
    createChannel: function (channel) { return call("create_channel", channel); },
    removeChannel: function (id) { return call("delete_channel", { id: id }); },
    channels: function () { return call("list_channels"); }
  });
})();
)JS";

// Addresses and paths go through String(), so a URL object is sent as its text. An omitted `app`
// becomes null because JSON.stringify drops properties that are undefined: openPath("notes.txt")
// sends {"path":"notes.txt","with":null}, and the `with` key is there in both cases. The early
// return keeps an opener API that is already attached, and the frozen object keeps page scripts
// from swapping single methods on it.
constexpr std::string_view kOpener = R"JS((function () {
  "use strict";
  var z = window.__ZEPHRIN__;
  if (!z || z.opener) return;
  z.opener = Object.freeze({
    openUrl: function (url, app) { return z.invoke("plugin:opener|open_url", { url: String(url), with: app === undefined ? null : app }); },
    openPath: function (path, app) { return z.invoke("plugin:opener|open_path", { path: String(path), with: app === undefined ? null : app }); },
    revealItemInDir: function (path) { return z.invoke("plugin:opener|reveal_item_in_dir", { path: String(path) }); }
  });
})();
)JS";

// The `rid` argument and the options end up side by side at the top level: download(7, {"timeout":
// 5}) sends {"rid":7,"timeout":5}. Object.assign copies into a new object, so the caller's options
// stay unchanged, but later sources win, so an option that is itself called `rid` replaces the
// first argument. Missing options count as an empty object. install() takes no options and sends
// the `rid` alone.
constexpr std::string_view kUpdater = R"JS((function () {
  "use strict";
  var z = window.__ZEPHRIN__;
  if (!z || z.updater) return;
  z.updater = Object.freeze({
    check: function (o) { return z.invoke("plugin:updater|check", o || {}); },
    download: function (rid, o) { return z.invoke("plugin:updater|download", Object.assign({ rid: rid }, o || {})); },
    install: function (rid) { return z.invoke("plugin:updater|install", { rid: rid }); },
    downloadAndInstall: function (rid, o) { return z.invoke("plugin:updater|download_and_install", Object.assign({ rid: rid }, o || {})); }
  });
})();
)JS";

}  // namespace

// kGlobal must stay first: without window.__ZEPHRIN__ the other scripts return at once, and alert
// and confirm keep the engine's behaviour. Among themselves those scripts can stand in any order,
// since each uses only invoke() and its own name. When kGlobal replaces the API of a blank
// document, the new object has no plugin members yet, so the same list attaches them again. The
// views point at string literals, which live as long as the program, so the caller can keep them
// without copying the text.
std::vector<std::string_view> page_api_scripts() {
  return {kGlobal, kAutostart, kDialog, kNotification, kOpener, kUpdater};
}

}  // namespace context
