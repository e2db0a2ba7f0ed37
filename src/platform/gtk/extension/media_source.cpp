// Audio and video of the application's own schemes.
//
// WebKitGTK plays <audio> and <video> with GStreamer in this process (the web
// process), and GStreamer has no reader for a scheme that only the
// application answers. This source element reads such an address in ranges:
// each read leaves as a user message to the application, which answers it
// with the scheme's own handler (media_messages.hpp), so routing, statuses
// and bytes are exactly the scheme's. Nothing listens anywhere; the reads
// travel on WebKit's own channel between this process and the application.
//
// Reads are random access (GstBaseSrc with a size and seeking), so a demuxer
// asks for the parts it needs: the first frame comes from the start of the
// file, a seek reads near its target, and at most two blocks of the file are
// held here at a time.
//
// Threads: GstBaseSrc calls create() and get_size() on streaming threads, but
// WebKit's messages are sent and answered on this process's main thread. A
// read posts its message to the main loop and waits on a condition of its
// own, so the main thread never waits for a read; unlock() (a flushing seek,
// a stop) wakes a waiting read at once. On the main thread itself a read is
// never made: the size is then reported as not known yet.
#include "media_source.hpp"

#include <dlfcn.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "content_range.hpp"
#include "media_messages.hpp"

namespace {

// What one read asks for when the demuxer asks for less: large enough that
// playing from the start costs few round trips, small enough that a seek
// reads little more than it needs.
constexpr guint64 kBlock = 512 * 1024;
// Blocks kept: the one being read and the one before it, for a demuxer that
// steps back across a block boundary.
constexpr std::size_t kKeptBlocks = 2;

WebKitWebExtension* g_extension = nullptr;
// The schemes this element reads, as GStreamer's URI handler lists them.
std::vector<std::string> g_schemes;
std::vector<const gchar*> g_scheme_list;

// ---- one read on its way to the application ------------------------------------

struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the reader stopped waiting (flush or stop)
  GCancellable* cancel = g_cancellable_new();
  guint16 status = 0;
  std::string content_range;
  GBytes* body = nullptr;
  std::string failure;  // no answer came

  ~Answer() {
    g_object_unref(cancel);
    if (body) g_bytes_unref(body);
  }
};

struct ReadJob {
  std::shared_ptr<Answer> answer;
  std::string uri;
  guint64 first, last;
};

void answer_arrived(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Answer>> holder(static_cast<std::shared_ptr<Answer>*>(data));
  Answer& answer = **holder;
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_extension_send_message_to_context_finish(WEBKIT_WEB_EXTENSION(source), result, &error);
  std::lock_guard lock(answer.m);
  if (!reply) {
    answer.failure = error ? error->message : "no answer";
    if (error) g_error_free(error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(media_messages::kAnswerArgs))) {
      const char* range = nullptr;
      GVariant* body = nullptr;
      g_variant_get(params, "(q&s@ay)", &answer.status, &range, &body);
      answer.content_range = range ? range : "";
      answer.body = g_variant_get_data_as_bytes(body);
      g_variant_unref(body);
    } else {
      answer.failure = "malformed answer";
    }
    g_object_unref(reply);
  }
  answer.done = true;
  answer.cv.notify_all();
}

gboolean send_read(gpointer data) {
  auto* job = static_cast<ReadJob*>(data);
  GVariant* params = g_variant_new(media_messages::kReadArgs, job->uri.c_str(), static_cast<guint64>(job->first),
                                   static_cast<guint64>(job->last));
  webkit_web_extension_send_message_to_context(g_extension, webkit_user_message_new(media_messages::kRead, params),
                                               job->answer->cancel, answer_arrived,
                                               new std::shared_ptr<Answer>(job->answer));
  return G_SOURCE_REMOVE;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// ---- the element -----------------------------------------------------------------------

struct Block {
  guint64 start = 0;
  GBytes* bytes = nullptr;
  guint64 end() const { return start + g_bytes_get_size(bytes); }
};

struct State {
  std::mutex m;
  std::string uri;
  bool flushing = false;
  std::vector<std::shared_ptr<Answer>> waiting;
  std::optional<guint64> size;
  bool whole = false;  // the scheme answered the whole file: nothing more to read
  std::deque<Block> blocks;  // the most recent first

  void drop_blocks() {
    for (auto& b : blocks) g_bytes_unref(b.bytes);
    blocks.clear();
  }
  ~State() { drop_blocks(); }
};

struct MediaSrc {
  GstBaseSrc parent;
  State* state;
};

struct MediaSrcClass {
  GstBaseSrcClass parent_class;
};

GType media_src_get_type();
void media_src_uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(MediaSrc, media_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, media_src_uri_handler_init))

MediaSrc* self_of(gpointer p) { return reinterpret_cast<MediaSrc*>(p); }

enum class Outcome { Data, End, Flushing, Failed };

struct Fetched {
  Fetched(Outcome outcome, std::string error = {}) : outcome(outcome), error(std::move(error)) {}
  Outcome outcome;
  std::string error;
  bool not_found = false;
};

// Asks the application for bytes first..last and waits for the answer (or a
// flush). Keeps the answer's bytes as the most recent block and learns the
// file's size. Never called on the main thread.
Fetched fetch(MediaSrc* src, guint64 first, guint64 last) {
  State& s = *src->state;
  auto answer = std::make_shared<Answer>();
  std::string uri;
  {
    std::lock_guard lock(s.m);
    if (s.flushing) return {Outcome::Flushing};
    s.waiting.push_back(answer);
    uri = s.uri;
  }
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, send_read,
                             new ReadJob{answer, uri, first, last},
                             [](gpointer p) { delete static_cast<ReadJob*>(p); });
  std::unique_lock wait(answer->m);
  answer->cv.wait(wait, [&] { return answer->done || answer->abandoned; });
  bool abandoned = !answer->done;
  wait.unlock();

  std::lock_guard lock(s.m);
  std::erase(s.waiting, answer);
  if (abandoned || s.flushing) return {Outcome::Flushing};
  if (!answer->failure.empty()) return {Outcome::Failed, "the application did not answer: " + answer->failure};

  guint16 status = answer->status;
  gsize length = answer->body ? g_bytes_get_size(answer->body) : 0;
  auto range = media_messages::parse_content_range(answer->content_range);
  if (status == 200) {
    // The whole file (the scheme serves no ranges there, or the site sent it
    // whole): every later read comes from it.
    s.drop_blocks();
    s.blocks.push_front(Block{0, g_bytes_ref(answer->body)});
    s.size = length;
    s.whole = true;
    return Fetched(first < length ? Outcome::Data : Outcome::End);
  }
  if (status == 206 && range && range->first) {
    if (*range->first != first || *range->last - *range->first + 1 != length) {
      return {Outcome::Failed, "the answer does not hold the bytes asked for"};
    }
    if (range->total) s.size = *range->total;
    s.blocks.push_front(Block{first, g_bytes_ref(answer->body)});
    while (s.blocks.size() > kKeptBlocks) {
      g_bytes_unref(s.blocks.back().bytes);
      s.blocks.pop_back();
    }
    return {Outcome::Data};
  }
  if (status == 416) {
    if (range && range->total) s.size = *range->total;
    return {Outcome::End};
  }
  Fetched failed{Outcome::Failed, "the address answered " + std::to_string(status)};
  failed.not_found = status == 404 || status == 410;
  return failed;
}

// Tells GStreamer the file's size once a read has learnt it: as the length
// of the byte segment (what demuxers ask for to find the end and to seek) and
// with a message, as sources that learn their size late do.
void publish_size(MediaSrc* src) {
  std::optional<guint64> size;
  {
    std::lock_guard lock(src->state->m);
    size = src->state->size;
  }
  if (!size) return;
  GstBaseSrc* base = GST_BASE_SRC(src);
  GST_OBJECT_LOCK(src);
  bool changed = base->segment.format == GST_FORMAT_BYTES && base->segment.duration != *size;
  if (changed) base->segment.duration = *size;
  GST_OBJECT_UNLOCK(src);
  if (changed) gst_element_post_message(GST_ELEMENT(src), gst_message_new_duration_changed(GST_OBJECT(src)));
}

GstFlowReturn fail(MediaSrc* src, const Fetched& f) {
  if (f.not_found) {
    GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Not found"), ("%s", f.error.c_str()));
  } else {
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not read the media"), ("%s", f.error.c_str()));
  }
  return GST_FLOW_ERROR;
}

// The kept block that holds the byte at `offset`; null when none does.
const Block* kept(State& s, guint64 offset) {
  for (const auto& b : s.blocks) {
    if (b.start <= offset && offset < b.end()) return &b;
  }
  return nullptr;
}

GstFlowReturn media_src_create(GstBaseSrc* base, guint64 offset, guint size, GstBuffer** buffer) {
  MediaSrc* src = self_of(base);
  State& s = *src->state;
  if (on_main_thread()) {
    GST_ELEMENT_ERROR(src, RESOURCE, READ, (nullptr), ("a read on the main thread would block it"));
    return GST_FLOW_ERROR;
  }
  GBytes* bytes = nullptr;
  gsize at = 0, count = 0;
  for (int attempt = 0; attempt < 2 && !bytes; ++attempt) {
    {
      std::lock_guard lock(s.m);
      if (s.size && offset >= *s.size) return GST_FLOW_EOS;
      if (const Block* b = kept(s, offset)) {
        guint64 available = b->end() - offset;
        bool file_ends = s.size && b->end() >= *s.size;
        // After a fresh read, what it brought is all there is to give.
        if (available >= size || file_ends || s.whole || attempt > 0) {
          bytes = g_bytes_ref(b->bytes);
          at = offset - b->start;
          count = std::min<guint64>(available, size);
          break;
        }
      }
      if (s.whole) return GST_FLOW_EOS;
    }
    guint64 want = std::max<guint64>(size, kBlock);
    guint64 last = offset > G_MAXUINT64 - want ? G_MAXUINT64 : offset + want - 1;
    Fetched f = fetch(src, offset, last);
    publish_size(src);
    if (f.outcome == Outcome::Flushing) return GST_FLOW_FLUSHING;
    if (f.outcome == Outcome::End) return GST_FLOW_EOS;
    if (f.outcome == Outcome::Failed) return fail(src, f);
  }
  if (!bytes) return GST_FLOW_EOS;

  gsize total = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(bytes, &total));
  if (*buffer) {
    // A buffer given by downstream: fill it.
    gst_buffer_fill(*buffer, 0, data + at, count);
    gst_buffer_set_size(*buffer, static_cast<gssize>(count));
    g_bytes_unref(bytes);
    return GST_FLOW_OK;
  }
  *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<guint8*>(data), total, at, count, bytes,
                                        reinterpret_cast<GDestroyNotify>(g_bytes_unref));
  return GST_FLOW_OK;
}

gboolean media_src_get_size(GstBaseSrc* base, guint64* size) {
  MediaSrc* src = self_of(base);
  State& s = *src->state;
  {
    std::lock_guard lock(s.m);
    if (s.size) {
      *size = *s.size;
      return TRUE;
    }
  }
  if (on_main_thread()) return FALSE;  // learnt by the first read
  Fetched f = fetch(src, 0, kBlock - 1);
  publish_size(src);
  std::lock_guard lock(s.m);
  if (f.outcome == Outcome::Failed || !s.size) return FALSE;
  *size = *s.size;
  return TRUE;
}

gboolean media_src_is_seekable(GstBaseSrc*) { return TRUE; }

// The length in bytes is asked for before the first read (to find the end
// and to seek); off the main thread it is learnt by reading the first block.
gboolean media_src_query(GstBaseSrc* base, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION && !on_main_thread()) {
    GstFormat format = GST_FORMAT_UNDEFINED;
    gst_query_parse_duration(query, &format, nullptr);
    guint64 size = 0;
    if (format == GST_FORMAT_BYTES) media_src_get_size(base, &size);
  }
  return GST_BASE_SRC_CLASS(media_src_parent_class)->query(base, query);
}

gboolean media_src_start(GstBaseSrc* base) {
  State& s = *self_of(base)->state;
  std::lock_guard lock(s.m);
  if (s.uri.empty()) {
    GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND, (nullptr), ("no address to read"));
    return FALSE;
  }
  s.flushing = false;
  return TRUE;
}

void abandon_all(State& s) {
  for (auto& answer : s.waiting) {
    std::lock_guard lock(answer->m);
    answer->abandoned = true;
    g_cancellable_cancel(answer->cancel);
    answer->cv.notify_all();
  }
}

gboolean media_src_stop(GstBaseSrc* base) {
  State& s = *self_of(base)->state;
  std::lock_guard lock(s.m);
  abandon_all(s);
  s.drop_blocks();
  s.size.reset();
  s.whole = false;
  return TRUE;
}

gboolean media_src_unlock(GstBaseSrc* base) {
  State& s = *self_of(base)->state;
  std::lock_guard lock(s.m);
  s.flushing = true;
  abandon_all(s);
  return TRUE;
}

gboolean media_src_unlock_stop(GstBaseSrc* base) {
  State& s = *self_of(base)->state;
  std::lock_guard lock(s.m);
  s.flushing = false;
  return TRUE;
}

void media_src_finalize(GObject* object) {
  delete self_of(object)->state;
  G_OBJECT_CLASS(media_src_parent_class)->finalize(object);
}

void media_src_init(MediaSrc* src) {
  src->state = new State;
  gst_base_src_set_blocksize(GST_BASE_SRC(src), kBlock);
}

GstStaticPadTemplate g_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void media_src_class_init(MediaSrcClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* base_class = GST_BASE_SRC_CLASS(klass);
  object_class->finalize = media_src_finalize;
  gst_element_class_add_static_pad_template(element_class, &g_src_template);
  gst_element_class_set_static_metadata(element_class, "Application scheme source", "Source/File",
                                        "Reads the application's own addresses through the application",
                                        "Zephrin");
  base_class->start = media_src_start;
  base_class->stop = media_src_stop;
  base_class->get_size = media_src_get_size;
  base_class->is_seekable = media_src_is_seekable;
  base_class->query = media_src_query;
  base_class->unlock = media_src_unlock;
  base_class->unlock_stop = media_src_unlock_stop;
  base_class->create = media_src_create;
}

// ---- the URI handler -------------------------------------------------------------------

GstURIType uri_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_protocols(GType) { return g_scheme_list.data(); }

gchar* uri_get(GstURIHandler* handler) {
  State& s = *self_of(handler)->state;
  std::lock_guard lock(s.m);
  return s.uri.empty() ? nullptr : g_strdup(s.uri.c_str());
}

gboolean uri_set(GstURIHandler* handler, const gchar* uri, GError** error) {
  gchar* scheme = uri ? gst_uri_get_protocol(uri) : nullptr;
  bool ours = scheme && std::find(g_schemes.begin(), g_schemes.end(), scheme) != g_schemes.end();
  g_free(scheme);
  if (!ours) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "not an address of the application");
    return FALSE;
  }
  State& s = *self_of(handler)->state;
  std::lock_guard lock(s.m);
  s.uri = uri;
  return TRUE;
}

void media_src_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = uri_type;
  handler->get_protocols = uri_protocols;
  handler->get_uri = uri_get;
  handler->set_uri = uri_set;
}

// ---- registration ---------------------------------------------------------------------

// The schemes the application listed that no installed GStreamer element
// reads; needs GStreamer's registry.
void choose_schemes() {
  gchar** names = g_strsplit(g_getenv(media_messages::kAllowedSchemesVariable) ?: "", ",", -1);
  for (gchar** n = names; *n; ++n) {
    gchar* scheme = g_ascii_strdown(g_strstrip(*n), -1);
    if (gst_uri_protocol_is_valid(scheme) && !gst_uri_protocol_is_supported(GST_URI_SRC, scheme) &&
        std::find(g_schemes.begin(), g_schemes.end(), scheme) == g_schemes.end()) {
      g_schemes.emplace_back(scheme);
    }
    g_free(scheme);
  }
  g_strfreev(names);
  for (const auto& scheme : g_schemes) g_scheme_list.push_back(scheme.c_str());
  g_scheme_list.push_back(nullptr);
}

// Registers the element, once: above every other source, so that nothing
// else claims these schemes.
gboolean register_element(GstPlugin* plugin) {
  static std::once_flag once;
  static gboolean registered = FALSE;
  std::call_once(once, [plugin] {
    choose_schemes();
    registered = g_schemes.empty() ||
                 gst_element_register(plugin, "zephrinmediasrc", GST_RANK_PRIMARY + 100, media_src_get_type());
  });
  return registered;
}

// Starts GStreamer off the main thread (its registry takes ~10 ms to load,
// far more when it must be rebuilt) with this module as a plugin to load:
// GStreamer registers the element while it starts, before it lets anyone
// else (WebKit's first media element) go on, so no element can miss it.
gpointer start_gstreamer(gpointer module_path) {
  std::string load = std::string("--gst-plugin-load=") + static_cast<const char*>(module_path);
  g_free(module_path);
  std::string name = "zephrin-media";
  char* args[] = {name.data(), load.data(), nullptr};
  int argc = 2;
  char** argv = args;
  GError* error = nullptr;
  if (!gst_init_check(&argc, &argv, &error)) {
    g_warning("media of the application's schemes will not play: %s", error ? error->message : "no GStreamer");
    if (error) g_error_free(error);
    return nullptr;
  }
  // GStreamer had already started (and ignored the plugin to load).
  register_element(nullptr);
  return nullptr;
}

}  // namespace

// GStreamer finds a plugin's description under a name made from its file's
// name (libzephrin_web_extension.so); the registration right after start-up
// covers a module of another name.
#define PACKAGE "zephrin-desktop"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zephrin_web_extension,
                  "Reads the application's own addresses for media elements", register_element, "1",
                  GST_LICENSE_UNKNOWN, "zephrin-desktop", "zephrin-desktop")

namespace media_source {

void install(WebKitWebExtension* extension) {
  const char* listed = g_getenv(media_messages::kAllowedSchemesVariable);
  if (!listed || !*listed) return;
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&install), &self) || !self.dli_fname) {
    g_warning("media of the application's schemes will not play: the extension's own file is unknown");
    return;
  }
  g_extension = extension;
  g_thread_unref(g_thread_new("media-source", start_gstreamer, g_strdup(self.dli_fname)));
}

}  // namespace media_source
