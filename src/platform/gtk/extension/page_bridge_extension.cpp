// The web process side of the page bridge. In every frame of every page, at
// document start, it installs a native primitive and runs the page scripts.
// A page's call leaves here as a user message that carries the calling
// frame's id, the calling document's number and its real address (as the
// engine knows it, never a text the page wrote); the application's answer
// settles the page's callbacks. Events travel the other way, to the document
// that listened.
//
// A call's key and arguments are held to their limits here, before anything
// is sent; and a page's calls wait in the page, in order, while its earlier
// calls have too many bytes on their way (sent, and not yet held by the
// application: it tells when it has read them). When a frame goes, the
// application is told, so that its listeners go too.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge_messages.hpp"
#include "document_address.hpp"
#include "media_source.hpp"
#include "navigation_guard.hpp"
#include "platform/call_limits.hpp"

namespace {

WebKitWebExtension* g_extension = nullptr;
std::vector<std::string> g_scripts;

// A frame's current document, as seen by the bridge. The row goes when the
// frame does (its WebKitFrame is finalized), so `frame` is valid while the
// row is there.
struct FrameState {
  guint64 page_id = 0;
  guint64 document = 0;     // which document: see g_documents
  WebKitFrame* frame = nullptr;
  GWeakRef context;         // the document's script context
  JSCValue* sink = nullptr; // the page's event receiver, once registered
};

std::map<guint64, FrameState> g_frames;  // by frame id

// Counts the documents whose window object was cleared, in every frame. The
// engine may hand a blank document's window, and its script context, on to
// the same-origin document that follows: the count tells them apart. It
// starts at the process id times 2^32, so that documents of the application's
// several web processes have different numbers. Calls are numbered the same
// way.
guint64 g_documents = 0;
guint64 g_calls = 0;

guint64 next_number(guint64& counter) {
  if (counter == 0) counter = static_cast<guint64>(getpid()) << 32;
  return ++counter;
}

// What the native functions made for one document know about their caller,
// shared by them and by every call the document makes.
struct Origin {
  guint64 page_id = 0;
  guint64 frame_id = 0;
  guint64 document = 0;  // the document they were made for (FrameState::document)
  std::string address;   // the document's address when it started
};
using OriginPtr = std::shared_ptr<const Origin>;

void delete_origin(gpointer data) { delete static_cast<OriginPtr*>(data); }

// The frame's row while it shows `document`, in the script context that
// document started in; null once the frame is gone or shows another
// document, also one that took over the same window object.
FrameState* shown(guint64 frame_id, guint64 document) {
  auto it = g_frames.find(frame_id);
  if (it == g_frames.end() || it->second.document != document) return nullptr;
  auto* made_in = static_cast<JSCContext*>(g_weak_ref_get(&it->second.context));
  JSCContext* now = webkit_frame_get_js_context_for_script_world(it->second.frame, webkit_script_world_get_default());
  bool same = made_in && made_in == now;
  if (made_in) g_object_unref(made_in);
  if (now) g_object_unref(now);
  return same ? &it->second : nullptr;
}

// ---- frames that go ----------------------------------------------------------------

// Frames gone since the application was last told; what they held is let go
// of outside the engine's finalization.
struct GoneFrame {
  guint64 page_id;
  guint64 frame_id;
  guint64 document;
  JSCValue* sink;
};
std::vector<GoneFrame> g_gone;

gboolean tell_gone_frames(gpointer) {
  std::vector<GoneFrame> gone;
  gone.swap(g_gone);
  for (const GoneFrame& g : gone) {
    if (g.sink) g_object_unref(g.sink);
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, g.page_id);
    if (!page) continue;  // the window goes, and its listeners with it
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(bridge_messages::kFrameGone,
                                g_variant_new(bridge_messages::kFrameArgs, g.frame_id, g.document)),
        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void on_frame_finalized(gpointer data, GObject*) {
  auto it = g_frames.find(static_cast<guint64>(GPOINTER_TO_SIZE(data)));
  if (it == g_frames.end()) return;
  if (g_gone.empty()) g_idle_add(tell_gone_frames, nullptr);
  g_gone.push_back({it->second.page_id, it->first, it->second.document, it->second.sink});
  g_weak_ref_clear(&it->second.context);
  g_frames.erase(it);
}

// Calls fn with a text that may hold NUL bytes.
void call_with_bytes(JSCValue* fn, GBytes* bytes) {
  if (!fn || !jsc_value_is_function(fn)) return;
  JSCContext* context = jsc_value_get_context(fn);
  JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
  JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(text);
}

void call_with_text(JSCValue* fn, const char* text) {
  GBytes* bytes = g_bytes_new_static(text, std::strlen(text));
  call_with_bytes(fn, bytes);
  g_bytes_unref(bytes);
}

// A JavaScript value as the bytes of its text, NUL bytes included; a
// Uint8Array is taken as the bytes it holds.
GBytes* bytes_of(JSCValue* value) {
  if (jsc_value_is_typed_array(value) && jsc_value_typed_array_get_type(value) == JSC_TYPED_ARRAY_UINT8) {
    // No copy: the bytes stay in the array, which the call holds.
    gsize length = 0;
    gpointer data = jsc_value_typed_array_get_data(value, &length);
    if (data) return g_bytes_new_with_free_func(data, length, g_object_unref, g_object_ref(value));
    return g_bytes_new_static("", 0);
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  return bytes ? bytes : g_bytes_new_static("", 0);
}

// One call of a page, from the moment it was made until it is answered.
struct PageCall {
  OriginPtr origin;
  GBytes* key;
  GBytes* args;    // until the call is sent
  JSCValue* on_answer;
  JSCValue* on_error;
  std::size_t bytes;  // of the key and the arguments
  guint64 number = 0;     // once sent
  bool on_way = false;    // its bytes count against its page's
};

void free_call(PageCall* call) {
  g_bytes_unref(call->key);
  if (call->args) g_bytes_unref(call->args);
  g_object_unref(call->on_answer);
  g_object_unref(call->on_error);
  delete call;
}

// The calls of one page (all its frames): the bytes of those on their way
// (sent, and not yet held by the application), and those waiting for their
// turn, in the order they were made.
struct PageCalls {
  std::size_t on_way = 0;
  std::deque<PageCall*> waiting;
};
std::map<guint64, PageCalls> g_page_calls;
// The calls sent and not answered yet, by number.
std::map<guint64, PageCall*> g_sent;

void send_waiting(guint64 page_id);

// The application holds the call's arguments: its bytes are no longer on
// their way.
void arrived(PageCall* call) {
  if (!call->on_way) return;
  call->on_way = false;
  g_page_calls[call->origin->page_id].on_way -= call->bytes;
}

void finish_call(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PageCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  guint64 page_id = call->origin->page_id;
  g_sent.erase(call->number);
  arrived(call);
  if (!reply) {
    call_with_text(call->on_error, error ? error->message : "no answer");
    if (error) g_error_free(error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kReplyArgs))) {
      gboolean ok = FALSE;
      GVariant* text = nullptr;
      g_variant_get(params, "(b@ay)", &ok, &text);
      GBytes* bytes = g_variant_get_data_as_bytes(text);
      call_with_bytes(ok ? call->on_answer : call->on_error, bytes);
      g_bytes_unref(bytes);
      g_variant_unref(text);
    } else {
      call_with_text(call->on_error, "malformed answer");
    }
    g_object_unref(reply);
  }
  free_call(call);
  send_waiting(page_id);
}

// The arguments in a sealed memfd of their own; -1 when none can be made.
int file_of(GBytes* args) {
  int fd = memfd_create("zephrin-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(args, &size));
  gsize done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<gsize>(n);
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// Sends one call, or answers it at once when its document is gone.
void send(WebKitWebPage* page, PageCall* call) {
  FrameState* state = shown(call->origin->frame_id, call->origin->document);
  if (!state) {
    call_with_text(call->on_error, platform::kPageGone);
    free_call(call);
    return;
  }
  const char* now = webkit_frame_get_uri(state->frame);
  std::string address = document_address::of_caller(call->origin->address, now ? now : "");
  GUnixFDList* files = nullptr;
  if (g_bytes_get_size(call->args) > bridge_messages::kInlineArgumentBytes) {
    int fd = file_of(call->args);
    if (fd >= 0) files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  }
  // The message gets bytes of its own (the page's may live in a script
  // value, which only this thread may let go of).
  auto bytes_variant = [](GBytes* bytes, bool empty) {
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data && !empty ? data : "", empty ? 0 : size, 1);
  };
  call->number = next_number(g_calls);
  GVariant* params = g_variant_new("(ttts@ay@ay)", call->origin->frame_id, call->origin->document,
                                   call->number, address.c_str(), bytes_variant(call->key, false),
                                   bytes_variant(call->args, files != nullptr));
  g_bytes_unref(call->args);
  call->args = nullptr;
  WebKitUserMessage* message = files ? webkit_user_message_new_with_fd_list(bridge_messages::kCall, params, files)
                                     : webkit_user_message_new(bridge_messages::kCall, params);
  if (files) g_object_unref(files);
  g_page_calls[call->origin->page_id].on_way += call->bytes;
  call->on_way = true;
  g_sent[call->number] = call;
  webkit_web_page_send_message_to_view(page, message, nullptr, finish_call, call);
}

// Sends the page's waiting calls, in order, while their bytes fit beside
// those on their way (a call always goes when none is).
void send_waiting(guint64 page_id) {
  auto it = g_page_calls.find(page_id);
  if (it == g_page_calls.end()) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  while (!it->second.waiting.empty()) {
    PageCall* call = it->second.waiting.front();
    if (page && it->second.on_way > 0 && it->second.on_way + call->bytes > platform::kPageCallBytes) return;
    it->second.waiting.pop_front();
    if (page) {
      send(page, call);
    } else {
      call_with_text(call->on_error, platform::kPageGone);
      free_call(call);
    }
  }
}

// post(key, argsJson, onAnswer, onError). The key and the arguments travel
// as the bytes of their texts, whatever they hold.
void post(JSCValue* key, JSCValue* args, JSCValue* on_answer, JSCValue* on_error, gpointer data) {
  const OriginPtr& origin = *static_cast<OriginPtr*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, origin->page_id);
  if (!shown(origin->frame_id, origin->document) || !page) {
    call_with_text(on_error, platform::kPageGone);
    return;
  }
  GBytes* key_bytes = bytes_of(key);
  if (g_bytes_get_size(key_bytes) > platform::kMaxKeyBytes) {
    g_bytes_unref(key_bytes);
    call_with_text(on_error, platform::kKeyTooLong);
    return;
  }
  GBytes* args_bytes = bytes_of(args);
  if (g_bytes_get_size(args_bytes) > platform::kMaxArgumentBytes) {
    g_bytes_unref(key_bytes);
    g_bytes_unref(args_bytes);
    call_with_text(on_error, platform::kArgumentsTooLong);
    return;
  }
  auto* call = new PageCall{origin, key_bytes, args_bytes, JSC_VALUE(g_object_ref(on_answer)),
                            JSC_VALUE(g_object_ref(on_error)),
                            g_bytes_get_size(key_bytes) + g_bytes_get_size(args_bytes)};
  g_page_calls[origin->page_id].waiting.push_back(call);
  send_waiting(origin->page_id);
}

// sink(fn): the page's receiver of events for this document.
void sink(JSCValue* fn, gpointer data) {
  const OriginPtr& origin = *static_cast<OriginPtr*>(data);
  FrameState* state = shown(origin->frame_id, origin->document);
  if (!state || !jsc_value_is_function(fn)) return;
  if (state->sink) g_object_unref(state->sink);
  state->sink = JSC_VALUE(g_object_ref(fn));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (world != webkit_script_world_get_default()) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  guint64 frame_id = webkit_frame_get_id(frame);

  // A frame's first document makes its row, which stays until the frame goes.
  auto row = g_frames.find(frame_id);
  if (row == g_frames.end()) {
    row = g_frames.emplace(frame_id, FrameState{}).first;
    row->second.frame = frame;
    g_weak_ref_init(&row->second.context, nullptr);
    g_object_weak_ref(G_OBJECT(frame), on_frame_finalized, GSIZE_TO_POINTER(frame_id));
  }
  FrameState& state = row->second;
  state.page_id = webkit_web_page_get_id(page);
  state.document = next_number(g_documents);
  g_weak_ref_set(&state.context, context);
  if (state.sink) g_object_unref(state.sink);
  state.sink = nullptr;

  // A new document: the application forgets the frame's old listeners.
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(bridge_messages::kFrame,
                              g_variant_new(bridge_messages::kFrameArgs, frame_id, state.document)),
      nullptr, nullptr, nullptr);

  // One origin for the document's two functions and all its calls.
  const char* address = webkit_frame_get_uri(frame);
  auto origin = std::make_shared<Origin>();
  origin->page_id = state.page_id;
  origin->frame_id = frame_id;
  origin->document = state.document;
  origin->address = address ? address : "";
  JSCValue* primitive = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* post_fn = jsc_value_new_function(context, "post", G_CALLBACK(post), new OriginPtr(origin),
                                             delete_origin, G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                             JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* sink_fn = jsc_value_new_function(context, "sink", G_CALLBACK(sink), new OriginPtr(origin), delete_origin,
                                             G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  jsc_value_object_set_property(primitive, "post", post_fn);
  jsc_value_object_set_property(primitive, "sink", sink_fn);
  auto set = [&](const char* name, JSCValue* value) {
    jsc_value_object_set_property(primitive, name, value);
    g_object_unref(value);
  };
  set("maxKeyBytes", jsc_value_new_number(context, static_cast<double>(platform::kMaxKeyBytes)));
  set("maxArgumentBytes", jsc_value_new_number(context, static_cast<double>(platform::kMaxArgumentBytes)));
  set("keyTooLong", jsc_value_new_string(context, platform::kKeyTooLong));
  set("argumentsTooLong", jsc_value_new_string(context, platform::kArgumentsTooLong));
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, bridge_messages::kPrimitive,
                                        static_cast<JSCValuePropertyFlags>(JSC_VALUE_PROPERTY_CONFIGURABLE |
                                                                           JSC_VALUE_PROPERTY_WRITABLE),
                                        primitive);
  g_object_unref(global);
  g_object_unref(post_fn);
  g_object_unref(sink_fn);
  g_object_unref(primitive);

  int n = 0;
  for (const auto& script : g_scripts) {
    std::string uri = "zephrin-page-api://script-" + std::to_string(++n) + ".js";
    JSCValue* result = jsc_context_evaluate_with_source_uri(context, script.data(), script.size(), uri.c_str(), 1);
    if (result) g_object_unref(result);
    if (JSCException* e = jsc_context_get_exception(context)) {
      g_warning("page script %d failed: %s", n, jsc_exception_get_message(e));
      jsc_context_clear_exception(context);
    }
  }
  g_object_unref(context);
}

// The application holds the arguments of the call numbered `number`.
void on_held(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kHeldArgs))) return;
  guint64 number = 0;
  g_variant_get(params, "(t)", &number);
  auto it = g_sent.find(number);
  if (it == g_sent.end()) return;
  PageCall* call = it->second;
  arrived(call);
  send_waiting(call->origin->page_id);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (navigation_guard::on_message(page, message)) return TRUE;
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, bridge_messages::kHeld) == 0) {
    on_held(params);
    return TRUE;
  }
  if (g_strcmp0(name, bridge_messages::kEvent) != 0) return FALSE;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_messages::kEventArgs))) return TRUE;
  guint64 frame_id = 0, document = 0, handler = 0;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(ttt&s&s)", &frame_id, &document, &handler, &event, &payload);
  FrameState* state = shown(frame_id, document);
  if (!state || !state->sink) return TRUE;
  JSCValue* result = jsc_value_function_call(state->sink, G_TYPE_DOUBLE, static_cast<double>(handler), G_TYPE_STRING,
                                             event, G_TYPE_STRING, payload, G_TYPE_NONE);
  if (result) g_object_unref(result);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  navigation_guard::watch(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* user_data) {
  g_extension = extension;
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("as"))) {
    GVariantIter iter;
    const char* script = nullptr;
    g_variant_iter_init(&iter, data);
    while (g_variant_iter_next(&iter, "&s", &script)) g_scripts.emplace_back(script);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  media_source::install(extension);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
