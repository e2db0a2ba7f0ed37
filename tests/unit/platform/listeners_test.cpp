#include "platform/listeners.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Listeners;

std::vector<std::uint64_t> heard_by_handlers(const Listeners& listeners, const std::string& event) {
  std::vector<std::uint64_t> out;
  for (const auto& l : listeners.of(event)) out.push_back(l.handler);
  return out;
}

// A frame that goes takes its listeners and its row with it; a late notice
// for a document the frame no longer shows, or for another window's frame of
// the same number, changes nothing.
TEST(Listeners, AFrameThatGoesTakesItsListenersWithIt) {
  Listeners listeners;
  listeners.document_starts("main", 7, 100);
  listeners.document_starts("main", 8, 200);
  listeners.document_starts("app-settings", 7, 300);
  ASSERT_TRUE(listeners.add({"main", 7, 100, "e", 1}));
  ASSERT_TRUE(listeners.add({"main", 8, 200, "e", 2}));
  ASSERT_TRUE(listeners.add({"app-settings", 7, 300, "e", 3}));

  listeners.frame_gone("main", 8, 199);  // not what it shows
  EXPECT_EQ(heard_by_handlers(listeners, "e"), (std::vector<std::uint64_t>{1, 2, 3}));

  listeners.frame_gone("main", 7, 100);
  EXPECT_EQ(heard_by_handlers(listeners, "e"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(listeners.shows("main", 7, 100));
  // A call of the gone frame that takes effect late records nothing.
  EXPECT_FALSE(listeners.add({"main", 7, 100, "e", 4}));
  EXPECT_EQ(heard_by_handlers(listeners, "e"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(listeners.shows("main", 8, 200));
  EXPECT_TRUE(listeners.shows("app-settings", 7, 300));
}

// Document 0 is a backend that does not tell documents apart: it always
// shows. A frame never announced shows no numbered document.
TEST(Listeners, WhatAFrameShows) {
  Listeners listeners;
  EXPECT_TRUE(listeners.shows("main", 1, 0));
  EXPECT_FALSE(listeners.shows("main", 1, 5));
  listeners.document_starts("main", 1, 5);
  EXPECT_TRUE(listeners.shows("main", 1, 5));
  listeners.document_starts("main", 1, 6);
  EXPECT_FALSE(listeners.shows("main", 1, 5));
  listeners.forget_window("main");
  EXPECT_FALSE(listeners.shows("main", 1, 6));
  EXPECT_TRUE(listeners.shows("main", 1, 0));
}

}  // namespace
