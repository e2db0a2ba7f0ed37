// The application's side of the page bridge: calls from the pages'
// frames (sent by the web process extension, extension/, with the calling
// frame's id and the calling document's real address) and the events sent to
// their listeners.
#include <gio/gunixfdlist.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "platform/gtk/extension/bridge_messages.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace platform::gtk {

namespace {

// Sends the reply to one page call, once; a call that is never answered is
// rejected when the last copy of its reply goes away.
class CallReplier {
 public:
  explicit CallReplier(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~CallReplier() { send(false, "The command gave no answer."); }
  void reply(core::Result<core::Json> result) {
    if (result) {
      send(true, core::compact(*result));
    } else {
      send(false, result.error());
    }
  }

 private:
  void send(bool ok, std::string text) {
    if (sent_.exchange(true)) return;
    auto* message = message_;
    post_to_main([message, ok, text = std::move(text)] {
      // The text may hold NUL bytes (an error naming the key the page sent).
      GVariant* params = g_variant_new("(b@ay)", ok,
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1));
      webkit_user_message_send_reply(message, webkit_user_message_new("zephrin:reply", params));
      g_object_unref(message);
    });
  }
  WebKitUserMessage* message_;
  std::atomic<bool> sent_{false};
};

}  // namespace

// ---- events ------------------------------------------------------------------------

void GtkApp::deliver(const std::vector<Listener>& to, const std::string& event, const core::Json& payload) {
  if (to.empty()) return;
  std::string text = core::compact(payload);
  post_to_main([this, to, event, text] {
    for (const auto& l : to) {
      Window* w = find(l.label);
      if (!w) continue;
      GVariant* params =
          g_variant_new(bridge_messages::kEventArgs, static_cast<guint64>(l.frame), static_cast<guint64>(l.document),
                        static_cast<guint64>(l.handler), event.c_str(), text.c_str());
      webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(bridge_messages::kEvent, params),
                                           nullptr, nullptr, nullptr);
    }
  });
}

void GtkApp::emit(const std::string& event, const core::Json& payload) {
  deliver(listeners_.of(event), event, payload);
}

void GtkApp::emit_to(const std::string& label, const std::string& event, const core::Json& payload) {
  deliver(listeners_.of(event, &label), event, payload);
}

// ---- calls -------------------------------------------------------------------------

void GtkApp::answer_call(Window* w, WebKitUserMessage* message) {
  auto replier = std::make_shared<CallReplier>(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kCallArgs))) {
    replier->reply(core::fail("malformed call"));
    return;
  }
  guint64 frame = 0, document = 0, number = 0;
  const char* url = nullptr;
  GVariant* key_bytes = nullptr;
  GVariant* args_bytes = nullptr;
  g_variant_get(params, "(ttt&s@ay@ay)", &frame, &document, &number, &url, &key_bytes, &args_bytes);
  auto text_of = [](GVariant* bytes) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    std::string text(data ? static_cast<const char*>(data) : "", data ? size : 0);
    g_variant_unref(bytes);
    return text;
  };
  // Only the key is copied before the command gate decides.
  std::string key = text_of(key_bytes);
  if (!call_handler_) {
    g_variant_unref(args_bytes);
    replier->reply(core::fail("Command " + key + " not found"));
    return;
  }
  // The arguments go on as the page wrote them, in the message or in the
  // file beside it: the call handler reads them only once the command gate
  // has admitted the call.
  Call call{w->window_spec.label, frame, url, std::move(key), core::Json(nullptr),
            [replier](core::Result<core::Json> result) { replier->reply(std::move(result)); }};
  call.document = document;
  // Once the arguments are held here, the page may send the bytes of its
  // later calls.
  call.arguments_held = [this, label = w->window_spec.label, number] {
    post_to_main([this, label, number] {
      Window* held_by = find(label);
      if (!held_by) return;
      webkit_web_view_send_message_to_page(
          held_by->view,
          webkit_user_message_new(bridge_messages::kHeld, g_variant_new(bridge_messages::kHeldArgs, number)),
          nullptr, nullptr, nullptr);
    });
  };
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (files && g_unix_fd_list_get_length(files) == 1) {
    g_variant_unref(args_bytes);
    int fd = g_unix_fd_list_get(files, 0, nullptr);
    if (fd < 0) {
      replier->reply(core::fail("malformed call"));
      return;
    }
    call.args_file = std::make_shared<const core::Fd>(fd);
  } else {
    std::shared_ptr<GVariant> bytes(args_bytes, g_variant_unref);
    call.args_source = [bytes, text_of] { return text_of(g_variant_ref(bytes.get())); };
  }
  call_handler_(std::move(call));
}

gboolean GtkApp::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, bridge_messages::kCall) == 0) {
    w->app->answer_call(w, message);
    return TRUE;
  }
  if (w->navigation->on_message(message)) return TRUE;
  // A frame's new document, or a frame gone with its document.
  bool starts = g_strcmp0(name, bridge_messages::kFrame) == 0;
  if (starts || g_strcmp0(name, bridge_messages::kFrameGone) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kFrameArgs))) {
      guint64 frame = 0, document = 0;
      g_variant_get(params, "(tt)", &frame, &document);
      if (starts) {
        w->app->listeners_.document_starts(w->window_spec.label, frame, document);
      } else {
        w->app->listeners_.frame_gone(w->window_spec.label, frame, document);
      }
    }
    return TRUE;
  }
  return FALSE;
}

void GtkApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->listeners_.forget_window(w->window_spec.label);
}

}  // namespace platform::gtk
