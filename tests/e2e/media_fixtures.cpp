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
    ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  if (!ok) return {};
  return core::read_file(out).value_or("");
}

void le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

std::string wav_tone(double seconds, std::uint32_t rate) {
  auto samples = static_cast<std::uint32_t>(seconds * rate);
  std::string w = "RIFF";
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
  std::uint32_t noise = 12345;
  for (std::uint32_t i = 0; i < samples; ++i) {
    noise = noise * 1103515245u + 12345u;
    double tone = 2000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate);
    auto sample = static_cast<std::int16_t>(tone + static_cast<double>(noise >> 24) - 128.0);
    le(w, static_cast<std::uint16_t>(sample), 2);
  }
  return w;
}

std::string ogg_tone(double seconds) {
  int buffers = static_cast<int>(std::ceil(seconds * 22050 / 1024));
  return encode("audiotestsrc num-buffers=" + std::to_string(buffers) +
                " samplesperbuffer=1024 ! audio/x-raw,rate=22050,channels=1 ! vorbisenc ! oggmux");
}

std::string webm_clip(double seconds) {
  int frames = static_cast<int>(std::ceil(seconds * 30));
  return encode("videotestsrc num-buffers=" + std::to_string(frames) +
                " ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! webmmux");
}

}  // namespace e2e
