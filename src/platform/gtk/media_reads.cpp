#include "platform/gtk/media_reads.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "core/page_buffer.hpp"
#include "core/runtime.hpp"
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

// One read: the address and the bytes asked for, both included.
struct Read {
  std::string uri;
  std::uint64_t first = 0, last = 0;
};

// Bytes first..last of a whole body held in a file, as a ranged read of a
// file on disk answers: 206 with that span (cut at the end of the body), or
// 416 when it starts past the end. Only the span is read.
SchemeResponse span_of(const core::BodyFile& body, const Read& read) {
  const std::uint64_t length = body.size();
  SchemeResponse r{206, {}, {}};
  if (read.first >= length) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    return r;
  }
  const std::uint64_t last = std::min(read.last, length - 1);
  std::shared_ptr<core::PageBuffer> pages;
  try {
    pages = std::make_shared<core::PageBuffer>(static_cast<std::size_t>(last - read.first + 1));
  } catch (const std::bad_alloc&) {
    r.failure = "not enough memory for a read of " + std::to_string(last - read.first + 1) + " bytes";
    return r;
  }
  auto got = body.read_into(read.first, pages->span());
  if (!got || *got != pages->size()) {
    r.failure = got ? std::string("the body's file is shorter than it was") : got.error();
    return r;
  }
  r.body_pages = std::move(pages);
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(read.first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(length));
  return r;
}

}  // namespace

// Whole answers held in files that a site sent to ranged reads, by address:
// the next reads of that address are answered from them. A body is held for
// as long as reads of it come, however many media play at once, and let go
// once no read asked for it for kIdle. What they hold together is bounded by
// the budget their files grew in (core::SpillBudget: their share of the
// disk, or of memory), not by their number.
class HeldBodies {
 public:
  static constexpr std::chrono::seconds kIdle{30};

  std::shared_ptr<core::BodyFile> find(const std::string& uri) {
    std::lock_guard lock(m_);
    auto it = bodies_.find(uri);
    if (it == bodies_.end()) return nullptr;
    it->second.used = Clock::now();
    return it->second.file;
  }

  void hold(const std::string& uri, std::shared_ptr<core::BodyFile> file) {
    std::lock_guard lock(m_);
    bodies_[uri] = Held{std::move(file), Clock::now()};
    if (!sweeping_) {
      sweeping_ = true;
      g_timeout_add_seconds(static_cast<guint>(kIdle.count()), &HeldBodies::sweep, this);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    std::shared_ptr<core::BodyFile> file;
    Clock::time_point used;
  };

  // On the main thread, every kIdle while bodies are held.
  static gboolean sweep(gpointer data) {
    auto* self = static_cast<HeldBodies*>(data);
    std::lock_guard lock(self->m_);
    const auto now = Clock::now();
    std::erase_if(self->bodies_, [now](const auto& entry) { return now - entry.second.used >= kIdle; });
    if (!self->bodies_.empty()) return G_SOURCE_CONTINUE;
    self->sweeping_ = false;
    return G_SOURCE_REMOVE;
  }

  std::mutex m_;
  std::map<std::string, Held> bodies_;
  bool sweeping_ = false;
};

namespace {

// Sends the answer to one read, once; a read that is never answered gets
// status 0 when the last copy of its responder goes away.
class ReadReplier {
 public:
  ReadReplier(WebKitUserMessage* message, Read read, std::shared_ptr<HeldBodies> held)
      : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), read_(std::move(read)), held_(std::move(held)) {}
  ~ReadReplier() { answer(SchemeResponse{0, {}, {}}); }
  const Read& read() const { return read_; }
  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    // The whole file from a site that ignored the range: only the span
    // asked for goes to the web process, and the file serves the next reads.
    if (!response.failure && response.status == 200 && response.body_file &&
        read_.last - read_.first + 1 < response.body_file->size()) {
      held_->hold(read_.uri, response.body_file);
      response = span_of(*response.body_file, read_);
    }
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
  Read read_;
  std::shared_ptr<HeldBodies> held_;
  std::atomic<bool> answered_{false};
};

}  // namespace

MediaReads::MediaReads() : held_(std::make_shared<HeldBodies>()) {}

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
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(media_messages::kReadArgs))) {
    ReadReplier(message, {}, self->held_).answer(SchemeResponse{400, {}, {}});
    return TRUE;
  }
  const char* uri = nullptr;
  guint64 first = 0, last = 0;
  g_variant_get(params, "(&stt)", &uri, &first, &last);
  auto replier = std::make_shared<ReadReplier>(message, Read{uri, first, last}, self->held_);
  const char* scheme = g_uri_peek_scheme(uri);  // in lower case; none for a malformed URI
  auto handler = self->handlers_.find(scheme ? scheme : "");
  if (handler == self->handlers_.end() || last < first) {
    replier->answer(SchemeResponse{400, {}, {}});
    return TRUE;
  }
  if (auto held = self->held_->find(uri)) {
    // Read from the held body on a task, not on the main thread.
    auto from_held = [replier, held] { replier->answer(span_of(*held, replier->read())); };
    if (!core::spawn(from_held)) from_held();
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
