#pragma once
// Small sound and video files for the media tests, made when a test runs:
// WAV by hand, Ogg Vorbis and WebM (VP8) with GStreamer's encoders.
#include <cstdint>
#include <filesystem>
#include <string>

namespace e2e {

// A mono 16-bit PCM WAV of `seconds` at `rate` samples per second, a quiet
// tone with noise in it, so that every block of the file differs.
std::string wav_tone(double seconds, std::uint32_t rate = 8000);

// An Ogg Vorbis file of about `seconds`; empty when GStreamer cannot make it.
std::string ogg_tone(double seconds);

// A small WebM (VP8, 160x120, 30 frames per second) of about `seconds`;
// empty when GStreamer cannot make it.
std::string webm_clip(double seconds);

// A WebM (VP8, 320x240, 30 frames per second) of noise of about `seconds`:
// about 1.5 MiB a second, so that its data lies all along the file; empty
// when GStreamer cannot make it.
std::string webm_noise(double seconds);

// The first bytes of a WebM of `total` bytes: `clip` (as webm_clip makes
// it), whose Segment then ends in a Void element that any `total` -
// returned-size bytes complete. Empty when `clip` is not laid out so.
std::string padded_webm_head(const std::string& clip, std::uint64_t total);

}  // namespace e2e
