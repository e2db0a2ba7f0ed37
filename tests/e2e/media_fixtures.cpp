/*
 * Makes media files in memory as byte strings. The WAV is written field by field, while the Ogg
 * and WebM makers only compose a pipeline description and hand it to one shared runner, which
 * encodes into a temporary file and reads it back. Failure comes back as an empty string, so
 * callers check for that before using the bytes. The last function encodes nothing: it edits a
 * finished WebM so that it declares a larger total size.
 */
#include "media_fixtures.hpp"

#include <gst/gst.h>

#include <cmath>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

namespace {

// Runs a GStreamer pipeline that ends in "filesink location={out}" to its end
// and returns the file it wrote.
std::string encode(const std::string& pipeline) {
  // Initialised once per process, on the first call; a failure is remembered, so later calls
  // return empty at once.
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr);
  if (!ready) return {};
  test_support::TempDir dir;
  std::filesystem::path out = dir.path() / "out";
  GError* error = nullptr;
  GstElement* p = gst_parse_launch((pipeline + " ! filesink location=\"" + out.string() + "\"").c_str(), &error);
  if (!p) {
    if (error) g_error_free(error);
    return {};
  }
  bool ok = false;
  if (gst_element_set_state(p, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstBus* bus = gst_element_get_bus(p);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // The pop gives null after 60 seconds without either message, which counts as failure just as
    // an error message does.
    ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
  }
  // An element must be back in the NULL state before its last reference goes; this also closes the
  // output file before it is read.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  if (!ok) return {};
  return core::read_file(out).value_or("");
}

// Appends the low `bytes` bytes of `v`, lowest first: 8000 (0x1F40) in 4 bytes becomes 40 1F 00
// 00. `bytes` may be 4 at most, the width of `v`.
void le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

std::string wav_tone(double seconds, std::uint32_t rate) {
  auto samples = static_cast<std::uint32_t>(seconds * rate);
  std::string w = "RIFF";
  // Counts what follows this field: 4 for "WAVE", 24 for the format chunk, 8 for the data chunk's
  // head, then the samples. 16000 samples give 32036.
  le(w, 36 + samples * 2, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);  // PCM
  le(w, 1, 2);  // mono
  le(w, rate, 4);
  le(w, rate * 2, 4);
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  le(w, samples * 2, 4);
  w.reserve(w.size() + samples * 2);
  // A fixed seed, so equal arguments give equal bytes in each run.
  std::uint32_t noise = 12345;
  for (std::uint32_t i = 0; i < samples; ++i) {
    noise = noise * 1103515245u + 12345u;
    double tone = 2000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate);
    // The top byte less 128 adds -128 to 127 to a tone within 2000 either way, so the sum fits 16
    // bits.
    auto sample = static_cast<std::int16_t>(tone + static_cast<double>(noise >> 24) - 128.0);
    le(w, static_cast<std::uint16_t>(sample), 2);
  }
  return w;
}

std::string ogg_tone(double seconds) {
  // Rounded up to whole buffers: 2 seconds need 43.07, so 44 are made, about 2.04 seconds.
  int buffers = static_cast<int>(std::ceil(seconds * 22050 / 1024));
  return encode("audiotestsrc num-buffers=" + std::to_string(buffers) +
                " samplesperbuffer=1024 ! audio/x-raw,rate=22050,channels=1 ! vorbisenc ! oggmux");
}

std::string webm_clip(double seconds) {
  int frames = static_cast<int>(std::ceil(seconds * 30));
  return encode("videotestsrc num-buffers=" + std::to_string(frames) +
                " ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! webmmux");
}

std::string webm_noise(double seconds) {
  int frames = static_cast<int>(std::ceil(seconds * 30));
  return encode("videotestsrc pattern=snow num-buffers=" + std::to_string(frames) +
                " ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 target-bitrate=12000000 "
                "min-quantizer=0 max-quantizer=0 ! webmmux");
}

namespace {

// The length of the EBML variable-size number starting with `first`: 1 to 8
// bytes, or 0 for a byte that starts none.
std::size_t vint_length(unsigned char first) {
  // The position of the highest set bit gives the length: 0x1A has it fourth, so 4.
  for (std::size_t n = 1; n <= 8; ++n) {
    if (first & (0x80 >> (n - 1))) return n;
  }
  return 0;
}

// Overwrites `width` bytes in place, highest first, then sets the length marker in the first.
// `value` must fit in 7 bits per byte, or it would run into the marker.
void put_size(std::string& out, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) out[at + width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out[at] = static_cast<char>(static_cast<unsigned char>(out[at]) | (0x80 >> (width - 1)));
}

}  // namespace

std::string padded_webm_head(const std::string& clip, std::uint64_t total) {
  constexpr std::size_t kVoidHead = 9;  // the Void element's ID and an 8-byte size
  // The EBML header (a 4-byte ID and its size), then the Segment.
  if (clip.size() < 12 || clip.compare(0, 4, "\x1A\x45\xDF\xA3") != 0) return {};
  std::size_t header_width = vint_length(static_cast<unsigned char>(clip[4]));
  if (header_width == 0) return {};
  std::uint64_t header_size = static_cast<unsigned char>(clip[4]) & (0xFF >> header_width);
  for (std::size_t i = 1; i < header_width; ++i) header_size = header_size << 8 | static_cast<unsigned char>(clip[4 + i]);
  std::size_t segment = 4 + header_width + header_size;
  if (clip.size() < segment + 5 || clip.compare(segment, 4, "\x18\x53\x80\x67") != 0) return {};
  std::size_t width = vint_length(static_cast<unsigned char>(clip[segment + 4]));
  // The new size is written over the old one, so the field must already be 8 bytes wide. The
  // second test keeps the padding below from wrapping under zero.
  if (width != 8 || total < clip.size() + kVoidHead) return {};
  std::string out = clip;
  const std::uint64_t padding = total - clip.size() - kVoidHead;
  // The Segment grows by the Void element, which holds the padding.
  put_size(out, segment + 4, 8, clip.size() - segment - 12 + kVoidHead + padding);
  out.push_back(static_cast<char>(0xEC));
  out.append(8, '\0');
  put_size(out, out.size() - 8, 8, padding);
  return out;
}

}  // namespace e2e
