/*
 * Reports where a top-level page is about to go, from listeners placed in each new main-frame
 * document of a script world. When a window object is cleared, on_window_object_cleared wraps the
 * native tell as a JavaScript function, evaluates kListeners to get an installer and calls it with
 * that wrapper. From then on a followed link or submitted form calls tell, which sends kLeaving to
 * the page's view and awaits no reply.
 */
#include "departures.hpp"

#include "bridge_messages.hpp"

namespace navigation_guard {

namespace {

// Receives tell(address, queryCounts), where a form that sends its fields as
// the query gives queryCounts false.
constexpr const char* kListeners = R"JS((function (tell) {
  "use strict";
  // A form's own values: a field named "action", "target" or "method"
  // hides the form's property of that name.
  function formValue(name) {
    var get = Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, name).get;
    return function (form) { return get.call(form); };
  }
  var formAction = formValue("action"), formTarget = formValue("target"), formMethod = formValue("method");
  var xlink = "http://www.w3.org/1999/xlink";
  function here(target) {
    if (!target) {
      var base = document.querySelector("base[target]");
      target = base ? base.target : "";
    }
    var keyword = target.toLowerCase();
    return keyword === "" || keyword === "_self" || keyword === "_top" || keyword === "_parent" ||
           target === window.name;
  }
  function leaving(address, queryCounts) {
    if (!/^javascript:/i.test(address)) tell(address, queryCounts);
  }
  // The link that a click follows (with the main button, whatever keys are
  // held, or with the middle one: this engine follows each in place).
  function followed(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; ++i) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) {
        if (node.hasAttribute("href") && here(node.target)) leaving(node.href, true);
        return;
      }
      if (node instanceof SVGAElement) {
        if ((node.hasAttribute("href") || node.hasAttributeNS(xlink, "href")) && here(node.target.animVal)) {
          leaving(new URL(node.href.animVal, document.baseURI).href, true);
        }
        return;
      }
    }
  }
  addEventListener("click", function (event) {
    if (event.button === 0) followed(event);
  }, true);
  addEventListener("auxclick", function (event) {
    if (event.button === 1) followed(event);
  }, true);
  addEventListener("submit", function (event) {
    var form = event.target, by = event.submitter;
    if (!(form instanceof HTMLFormElement)) return;
    function pick(attribute, property, own) {
      return by && by.hasAttribute(attribute) ? by[property] : own;
    }
    var method = pick("formmethod", "formMethod", formMethod(form));
    if (method === "dialog" || !here(pick("formtarget", "formTarget", formTarget(form)))) return;
    leaving(pick("formaction", "formAction", formAction(form)), method !== "get");
  }, true);
}))JS";

// Runs when the engine lets go of the JavaScript function that holds the reference, which may be
// after the page has ended.
void free_page_ref(gpointer data) {
  auto* page = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(page);
  delete page;
}

void tell(const char* address, gboolean query_counts, gpointer data) {
  // Yields a strong reference, or null once the page is gone; it keeps the page alive during the
  // send and is dropped at the end.
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (!page) return;
  // The "s" in kLeavingArgs does not accept a null string.
  if (address) {
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(bridge_messages::kLeaving,
                                g_variant_new(bridge_messages::kLeavingArgs, address, query_counts)),
        nullptr, nullptr, nullptr);
  }
  g_object_unref(page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  // On the heap because a GWeakRef must keep its address while in use. It is weak so that a
  // function held by the page's script does not keep the page alive.
  auto* page_ref = new GWeakRef;
  g_weak_ref_init(page_ref, page);
  // The function takes over page_ref and releases it through free_page_ref. The two types at the
  // end must match the parameters of tell after which `data` follows: the address as a C string,
  // queryCounts as a gboolean.
  JSCValue* tell_fn = jsc_value_new_function(context, "tell", G_CALLBACK(tell), page_ref, free_page_ref,
                                             G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_BOOLEAN);
  // The script is one parenthesised function expression, so evaluating it installs nothing yet but
  // yields the installer.
  JSCValue* install = jsc_context_evaluate(context, kListeners, -1);
  if (install && jsc_value_is_function(install)) {
    // G_TYPE_NONE ends the variable argument list.
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, tell_fn, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  // Catches a failure of either the evaluation or the call, and clears it so that it does not
  // linger on the context.
  if (JSCException* e = jsc_context_get_exception(context)) {
    g_warning("the navigation guard's listeners failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(context);
  }
  if (install) g_object_unref(install);
  // Only this reference goes: the installed listeners still hold the function through their
  // closure.
  g_object_unref(tell_fn);
  g_object_unref(context);
}

}  // namespace

void announce_departures(WebKitScriptWorld* world) {
  // Reaches only documents whose window object is cleared after this call, so it has to come
  // before the pages load.
  g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}

}  // namespace navigation_guard
