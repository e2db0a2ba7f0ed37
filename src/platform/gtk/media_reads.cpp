#include "platform/gtk/media_reads.hpp"

#include <atomic>
#include <memory>

#include "platform/gtk/extension/media_messages.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/memory_body.hpp"

namespace platform::gtk {

namespace {

// Sends `body` (whose reference it takes) as the read's bytes, without a copy.
void send_answer(WebKitUserMessage* message, std::uint16_t status, const std::string& content_range, GBytes* body) {
  GVariant* body_value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, body, TRUE);
  g_bytes_unref(body);
  GVariant* params = g_variant_new("(qs@ay)", static_cast<guint16>(status), content_range.c_str(), body_value);
  webkit_user_message_send_reply(message, webkit_user_message_new(media_messages::kRead, params));
}

// Sends the answer to one read, once; a read that is never answered gets
// status 0 when the last copy of its responder goes away.
class ReadReplier {
 public:
  explicit ReadReplier(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~ReadReplier() { answer(SchemeResponse{0, {}, {}}); }
  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    // A body in a file comes into page-aligned memory here, on the thread
    // that answers rather than the main one; the reply then carries it
    // without a copy. A failed request, or a body whose file can't be read,
    // is a read that got no answer.
    if (!response.failure) {
      if (auto read = response.read_body_file(); !read) response.failure = read.error();
    }
    auto* message = message_;
    post_to_main([message, response = std::move(response)]() mutable {
      if (response.failure) response = SchemeResponse{0, {}, {}};
      GBytes* body = take_memory_body(response);
      send_answer(message, response.status, header(response.headers, "Content-Range").value_or(""), body);
      g_object_unref(message);
    });
  }

 private:
  WebKitUserMessage* message_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void MediaReads::attach(WebKitWebContext* context) {
  g_signal_connect(context, "user-message-received", G_CALLBACK(on_message), this);
}

void MediaReads::add_scheme(const std::string& scheme, SchemeHandler handler) {
  handlers_[scheme] = std::move(handler);
  // WebKitGTK hands an address to GStreamer only when its scheme is listed
  // here; the web processes inherit the list. Schemes are registered while
  // the application starts, before the first web process.
  std::string listed;
  if (const char* current = g_getenv(media_messages::kAllowedSchemesVariable)) listed = current;
  gchar** names = g_strsplit(listed.c_str(), ",", -1);
  bool present = g_strv_contains(names, scheme.c_str());
  g_strfreev(names);
  if (present) return;
  listed += listed.empty() ? scheme : "," + scheme;
  g_setenv(media_messages::kAllowedSchemesVariable, listed.c_str(), TRUE);
}

gboolean MediaReads::on_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), media_messages::kRead) != 0) return FALSE;
  auto* self = static_cast<MediaReads*>(data);
  auto replier = std::make_shared<ReadReplier>(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(media_messages::kReadArgs))) {
    replier->answer(SchemeResponse{400, {}, {}});
    return TRUE;
  }
  const char* uri = nullptr;
  guint64 first = 0, last = 0;
  g_variant_get(params, "(&stt)", &uri, &first, &last);
  const char* scheme = g_uri_peek_scheme(uri);  // in lower case; none for a malformed URI
  auto handler = self->handlers_.find(scheme ? scheme : "");
  if (handler == self->handlers_.end() || last < first) {
    replier->answer(SchemeResponse{400, {}, {}});
    return TRUE;
  }
  SchemeRequest request;
  request.method = "GET";
  request.uri = uri;
  request.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  handler->second(std::move(request), [replier](SchemeResponse response) { replier->answer(std::move(response)); });
  return TRUE;
}

}  // namespace platform::gtk
