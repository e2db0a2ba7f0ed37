/*
 * Pins down two functions that take a path as text: which relative paths core::plain_relative
 * accepts, and which media type core::content_type gives a file name. Each test walks a table of
 * inputs and expected results with non-fatal checks, so one run reports every row that fails. No
 * files are created.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A ".." is refused only as a whole component, so "x..y" passes and "a/.." does not. A "." is
// refused only in first place: "a/./b" passes, "./a" does not.
TEST(PlainRelative, Table) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // The NUL rows give their length because a bare literal would end at the NUL: "a\0b" would
  // become "a", which is accepted.
  const Case cases[] = {
      {"", true},         {"a", true},        {"a/b", true},       {"a//b", true},
      {"a/./b", true},    {"a/", true},       {"a/.", true},       {".hidden", true},
      {"a/.x", true},     {"x..y", true},     {"/a", false},       {"../a", false},
      {"a/../b", false},  {"a/..", false},    {"./a", false},      {".", false},
      {"a\\b", false},    {"c:x", false},     {"//a", false},      {"..", false},
      // A NUL ends the name for the system, so the text names no file.
      {std::string("\0", 1), false},            {std::string("a\0b", 3), false},
      {std::string("index.html\0.png", 15), false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::plain_relative(c.path), c.accepted) << c.path;
}

TEST(ContentType, Table) {
  struct Case {
    std::string path;
    std::string type;
  };
  // Only the last extension of the last component counts, in either case: "a.js.map" is JSON, and
  // "assets.old/file" has none, so it gets the octet-stream fallback.
  const Case cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"R.MD", "text/plain; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.js.map", "application/json"},
      {"a.wasm", "application/wasm"},
      {"a.svg", "image/svg+xml"},
      {"A.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.ico", "image/x-icon"},
      {"a.ktx2", "image/ktx2"},
      {"a.gltf", "model/gltf+json"},
      {"a.glb", "model/gltf-binary"},
      {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},
      {"a.wav", "audio/wav"},
      {"a.m4a", "audio/mp4"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.bin", "application/octet-stream"},
      {"x.htm", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"assets.old/file", "application/octet-stream"},
      {"assets.x/file.png", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::content_type(c.path), c.type) << c.path;
}

}  // namespace
