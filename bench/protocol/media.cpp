// Video on zephrin:// against the same video over plain loopback http: the
// time from setting a <video>'s address to its first `canplay`, the time of a
// seek to the middle, and the peak memory of the application's processes
// while a 200 MiB video loads, seeks and plays a moment. Both runs are the
// real application showing the same Hub page; only the video's address
// differs: a file of an installed game, or a loopback server that streams
// the same file from disk with ranges. Prints medians and ratios. Needs a
// display (run-bench.sh runs it under Xvfb).
//
// The video (VP8 noise, about 200 MiB) is made once and kept beside this
// program; BENCH_MEDIA_MIB sets another size.
#include <fcntl.h>
#include <gst/gst.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "application.hpp"
#include "loopback.hpp"
#include "library/installed.hpp"
#include "runs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kPage = R"(<!doctype html>
<meta charset="utf-8">
<title>media</title>
<body>
<script>
  // Loads ?src= in a muted video: time to the first canplay, then the time of
  // a seek to the middle; plays a second and reports to ?report=.
  var q = new URLSearchParams(location.search);
  function report(value) {
    fetch(q.get("report") + "/report", { method: "POST", body: JSON.stringify(value) });
  }
  var v = document.createElement("video");
  v.muted = true;
  v.preload = "auto";
  document.body.appendChild(v);
  v.addEventListener("error", function () { report({ error: v.error ? v.error.code : -1 }); });
  v.addEventListener("canplay", function () {
    var canplay = performance.now() - t0, t1 = performance.now();
    v.addEventListener("seeked", function () {
      var seek = performance.now() - t1, landed = v.currentTime;
      v.play();
      setTimeout(function () {
        report({ canplay: canplay, seek: seek, landed: landed, duration: v.duration, now: v.currentTime });
      }, 1000);
    }, { once: true });
    v.currentTime = v.duration / 2;
  }, { once: true });
  var t0 = performance.now();
  v.src = q.get("src");
</script>
)";

// Runs a GStreamer pipeline to its end and frees it; true when it ended well.
bool run_pipeline(GstElement* p) {
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  GstMessage* m =
      gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m && !ok) {
    GError* error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    std::fprintf(stderr, "%s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(m)), error ? error->message : "failed");
    if (error) g_error_free(error);
  }
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return ok;
}

bool run_pipeline(const std::string& description) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(description.c_str(), &error);
  if (!p) {
    std::fprintf(stderr, "%s\n", error ? error->message : "no pipeline");
    if (error) g_error_free(error);
    return false;
  }
  return run_pipeline(p);
}

// The stream a demuxer finds goes to the concat pad kept for it.
void link_to_kept_pad(GstElement*, GstPad* pad, gpointer kept) {
  if (gst_pad_link(pad, GST_PAD(kept)) != GST_PAD_LINK_OK) {
    std::fprintf(stderr, "could not link %s to %s\n", GST_PAD_NAME(pad), GST_PAD_NAME(kept));
  }
}

// `segment` played back to back `copies` times into one WebM. Each copy's
// demuxer finds its stream on a streaming thread of its own, at the same time
// as the others; concat's pads are therefore asked for here, in order, before
// any of them starts, and each demuxer links to its own. (Left to the
// pipeline's text, the demuxers would all ask concat for a pad at once and
// race: a pad taken twice, another left unlinked that concat waits on for
// ever.)
bool concatenate(const fs::path& segment, std::uintmax_t copies, const fs::path& out) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(("concat name=c ! webmmux ! filesink location=\"" + out.string() + "\"").c_str(),
                                   &error);
  if (!p) {
    std::fprintf(stderr, "%s\n", error ? error->message : "no pipeline");
    if (error) g_error_free(error);
    return false;
  }
  GstElement* concat = gst_bin_get_by_name(GST_BIN(p), "c");
  bool made = true;
  for (std::uintmax_t i = 0; i < copies && made; ++i) {
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* demux = gst_element_factory_make("matroskademux", nullptr);
    GstPad* kept = gst_element_request_pad_simple(concat, "sink_%u");
    made = source && demux && kept;
    if (!made) {
      if (source) gst_object_unref(source);
      if (demux) gst_object_unref(demux);
      if (kept) gst_object_unref(kept);
      break;
    }
    g_object_set(source, "location", segment.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(p), source, demux, nullptr);
    made = gst_element_link(source, demux);
    g_signal_connect_data(demux, "pad-added", G_CALLBACK(link_to_kept_pad), kept,
                          reinterpret_cast<GClosureNotify>(+[](gpointer pad, GClosure*) { gst_object_unref(pad); }),
                          GConnectFlags{});
  }
  gst_object_unref(concat);
  if (!made) {
    std::fprintf(stderr, "could not build the pipeline that concatenates the video\n");
    gst_object_unref(p);
    return false;
  }
  return run_pipeline(p);
}

fs::path small_video(const fs::path& big) { return big.string() + ".small.webm"; }

// A VP8 WebM of about `mib` MiB: one second of noise, encoded at the highest
// quality (about 6 MiB; kept beside it as the small video), played back to
// back as often as it takes.
bool make_video(const fs::path& out, int mib) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
  fs::path segment = small_video(out);
  if (!run_pipeline("videotestsrc pattern=snow num-buffers=30 ! video/x-raw,width=640,height=360,framerate=30/1 ! "
                    "vp8enc deadline=1 cpu-used=16 target-bitrate=400000000 min-quantizer=0 max-quantizer=0 "
                    "keyframe-max-dist=30 threads=4 ! webmmux ! filesink location=\"" + segment.string() + "\"")) {
    return false;
  }
  auto copies = std::max<std::uintmax_t>(1, (static_cast<std::uintmax_t>(mib) << 20) / fs::file_size(segment));
  bool ok = concatenate(segment, copies, out.string() + ".part");
  if (ok) fs::rename(out.string() + ".part", out);
  return ok;
}

// The loopback reference: the video streamed from disk with ranges.
std::function<void(httplib::Server&)> reference_routes(const fs::path& video) {
  return [video](httplib::Server& http) {
    http.Get("/video.webm", [video](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      bench::stream_file(res, video, fs::file_size(video), "video/webm");
    });
  };
}

// Peak resident memory (VmHWM) of each process of `group`, by its name.
std::map<std::string, double> peaks_mib(pid_t group) {
  std::map<std::string, double> peaks;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::string name, line;
    std::ifstream status(entry.path() / "status");
    double kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("VmHWM:", 0) == 0) kib = std::strtod(line.c_str() + 6, nullptr);
    }
    if (name.rfind("WebKitWebProces", 0) == 0) name = "web process";
    else if (name.rfind("WebKitNetworkPr", 0) == 0) name = "network process";
    else if (name == "zephrin-desktop") name = "application";
    else continue;
    peaks[name] = std::max(peaks[name], kib / 1024);
  }
  return peaks;
}

struct Run {
  double canplay = -1, seek = -1;
  std::map<std::string, double> peaks;
};

std::optional<Run> run_app(bench::LoopbackServer& server, const fs::path& app, const std::vector<std::string>& env) {
  server.reset();
  pid_t pid = bench::start_group({app.string()}, env);
  auto body = server.wait(60s);
  std::optional<Run> run;
  if (body) {
    auto value = core::parse_strict(*body);
    if (value && value->contains("canplay")) {
      run = Run{(*value)["canplay"].get<double>(), (*value)["seek"].get<double>(), peaks_mib(pid)};
    } else {
      std::fprintf(stderr, "the page reported %s\n", body->c_str());
    }
  }
  bench::end_group(pid);
  return run;
}

}  // namespace

int main() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path app = bench::built_application();
  if (app.empty()) return 1;
  int mib = std::getenv("BENCH_MEDIA_MIB") ? std::atoi(std::getenv("BENCH_MEDIA_MIB")) : 200;
  fs::path video = self.parent_path() / ("media-" + std::to_string(mib) + "mib.webm");
  if (!fs::exists(video) || !fs::exists(small_video(video))) {
    std::printf("making a %d MiB video (once)...\n", mib);
    std::fflush(stdout);
    if (!make_video(video, mib)) {
      std::fprintf(stderr, "could not make the video\n");
      return 1;
    }
  }
  double video_mib = static_cast<double>(fs::file_size(video)) / (1 << 20);

  char pattern[] = "/tmp/zephrin-bench-media-XXXXXX";
  fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "hub");
  std::ofstream(root / "hub/bench-media.html") << kPage;
  // An installed game whose file is the video (a link to it).
  fs::path data = root / "data";
  fs::path game = data / ZEPHRIN_IDENTIFIER / "games" / "bench-media";
  fs::create_directories(game / "1.0.0");
  std::ofstream(game / "1.0.0" / "index.html") << "<!doctype html>";
  fs::create_symlink(video, game / "1.0.0" / "video.webm");
  fs::create_symlink(small_video(video), game / "1.0.0" / "small.webm");
  double small_mib = static_cast<double>(fs::file_size(small_video(video))) / (1 << 20);
  games::Installed record{"bench-media", "1.0.0", "bench-media", "index.html", std::nullopt, "1.0.0", {}};
  if (!games::write_installed(game / "install.json", record)) return 1;

  bench::LoopbackServer server(reference_routes(video));
  auto env_for = [&](const std::string& src) {
    return std::vector<std::string>{"HOME=" + (root / "home").string(),
                                    "XDG_DATA_HOME=" + data.string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "XDG_CACHE_HOME=" + (root / "cache").string(),
                                    "NO_AT_BRIDGE=1",
                                    "ZEPHRIN_REMOTE=" + server.base(),
                                    "ZEPHRIN_HUB_DIR=" + (root / "hub").string(),
                                    "ZEPHRIN_START_PATH=bench-media.html?report=" + server.base() + "&src=" + src};
  };
  const auto scheme_env = env_for("/bench-media/video.webm");
  const auto http_env = env_for(server.base() + "/video.webm");
  const auto small_env = env_for("/bench-media/small.webm");

  const int rounds = 5;
  std::vector<Run> scheme_runs, http_runs, small_runs;
  // One untimed run of each warms the file cache and GStreamer's registry.
  run_app(server, app, scheme_env);
  run_app(server, app, http_env);
  for (int i = 0; i < rounds; ++i) {
    auto a = run_app(server, app, scheme_env);
    auto b = run_app(server, app, http_env);
    auto c = run_app(server, app, small_env);
    if (!a || !b || !c) {
      std::fprintf(stderr, "a run did not report (zephrin: %s, http: %s, small: %s)\n", a ? "ok" : "none",
                   b ? "ok" : "none", c ? "ok" : "none");
      fs::remove_all(root);
      return 1;
    }
    scheme_runs.push_back(*a);
    http_runs.push_back(*b);
    small_runs.push_back(*c);
  }
  fs::remove_all(root);

  auto med = [](const std::vector<Run>& runs, auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(field(r));
    return bench::median(v);
  };
  double canplay_s = med(scheme_runs, [](const Run& r) { return r.canplay; });
  double canplay_h = med(http_runs, [](const Run& r) { return r.canplay; });
  double seek_s = med(scheme_runs, [](const Run& r) { return r.seek; });
  double seek_h = med(http_runs, [](const Run& r) { return r.seek; });
  std::printf("a %.0f MiB video, median of %d runs: zephrin:// (installed game) against loopback http\n", video_mib,
              rounds);
  std::printf("  first canplay:    %7.1f ms  %7.1f ms  ratio %.2f\n", canplay_s, canplay_h, canplay_s / canplay_h);
  std::printf("  seek to middle:   %7.1f ms  %7.1f ms  ratio %.2f\n", seek_s, seek_h, seek_s / seek_h);
  std::printf("  peak memory (median of VmHWM): zephrin://, http, and zephrin:// with a %.0f MiB video\n",
              small_mib);
  for (const char* process : {"application", "web process", "network process"}) {
    auto peak = [&](const std::vector<Run>& runs) {
      return med(runs, [&](const Run& r) { return r.peaks.count(process) ? r.peaks.at(process) : 0.0; });
    };
    double s = peak(scheme_runs), h = peak(http_runs), small = peak(small_runs);
    std::printf("    %-16s %7.1f MiB  %7.1f MiB (ratio %.2f)  %7.1f MiB: %+.1f MiB for %.0f MiB more video (%.2f)\n",
                process, s, h, h > 0 ? s / h : 0.0, small, s - small, video_mib - small_mib,
                (s - small) / (video_mib - small_mib));
  }
  return 0;
}
