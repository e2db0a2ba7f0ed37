#pragma once
// The application's side of media on its own schemes: WebKitGTK plays audio
// and video with GStreamer in the web process, where the extension's source
// element (extension/media_source.cpp) sends each ranged read here. A read is
// answered by the handler registered for the address's scheme, exactly as a
// page's request would be (a GET with one Range header), so media elements
// get the scheme's own routing, statuses and bytes.
//
// A site that ignores Range answers every read with its whole file. When
// that answer is held in a file (a large one), the read gets only the span
// it asked for, read from that file, and the file is held for the next reads
// of the same address for a while (HeldBodies), as if it were on disk.
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "platform/types.hpp"

namespace platform::gtk {

class HeldBodies;

class MediaReads {
 public:
  MediaReads();
  // Answers the reads that the web processes of `context` send.
  void attach(WebKitWebContext* context);
  // Lets media elements play addresses of `scheme`, read through `handler`.
  // On the main thread, before the first web process starts.
  void add_scheme(const std::string& scheme, SchemeHandler handler);

 private:
  static gboolean on_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data);
  std::map<std::string, SchemeHandler> handlers_;
  std::shared_ptr<HeldBodies> held_;
};

}  // namespace platform::gtk
