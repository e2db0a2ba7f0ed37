// The application's own schemes: each request goes to the handler registered
// for its scheme, and its answer back to WebKit.
#include <gio/gunixinputstream.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/memory_body.hpp"

namespace platform::gtk {

namespace {

// Finishes one scheme request, once; an answer that never comes becomes an
// error when the last copy of the responder goes away.
class SchemeFinisher {
 public:
  explicit SchemeFinisher(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeFinisher() {
    if (!answered_.exchange(true)) {
      auto* request = request_;
      post_to_main([request] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no answer");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
      });
    }
  }
  // Answers on the main thread: at once when called there (a handler that
  // answered before returning), else through its queue.
  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    auto* request = request_;
    if (on_main_thread()) return finish(request, std::move(response));
    post_to_main([request, response = std::move(response)]() mutable { finish(request, std::move(response)); });
  }

 private:
  // Hands WebKit the body the handler made, without copying it: the stream
  // reads the memory in place (a string, or the pages a file was read
  // into) and frees it with the last reference, or reads the body's file
  // from a descriptor of its own. A failure finishes
  // the request with an error, as a broken transfer ends.
  static void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
    int file = response.body_file && !response.failure ? response.body_file->open_for_reading() : -1;
    if (response.failure || (response.body_file && file < 0)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                          response.failure ? response.failure->c_str() : "the answer can't be read");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_object_unref(request);
      return;
    }
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (file >= 0) {
      stream = g_unix_input_stream_new(file, TRUE);
      length = static_cast<gint64>(response.body_file->size());
      // The body keeps its room in its budget (on the disk, or in memory)
      // until WebKit has read it and drops the stream.
      g_object_set_data_full(G_OBJECT(stream), "zephrin-body",
                             new std::shared_ptr<core::BodyFile>(std::move(response.body_file)),
                             [](gpointer body) { delete static_cast<std::shared_ptr<core::BodyFile>*>(body); });
    } else {
      GBytes* bytes = take_memory_body(response);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      length = static_cast<gint64>(g_bytes_get_size(bytes));
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(r, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : response.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The content type must be set on the response (main documents need
    // it) and stay in the header map (scripts read it from there).
    if (auto type = header(response.headers, "Content-Type")) {
      webkit_uri_scheme_response_set_content_type(r, type->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_object_unref(request);
  }

  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void GtkApp::register_scheme(const std::string& scheme, SchemeHandler handler) {
  on_main([&] {
    media_reads_.add_scheme(scheme, handler);
    schemes_.push_back(std::make_unique<SchemeEntry>(SchemeEntry{this, std::move(handler)}));
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, schemes_.back().get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  });
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    const char* name = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&iter, headers);
    while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16384];
    gssize n;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      r.body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  auto finisher = std::make_shared<SchemeFinisher>(request);
  entry->handler(std::move(r), [finisher](SchemeResponse response) { finisher->answer(std::move(response)); });
}

}  // namespace platform::gtk
