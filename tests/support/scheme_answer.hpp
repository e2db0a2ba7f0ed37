#pragma once
// Waits for an asynchronous scheme answer, for tests that want it at once.
#include <functional>
#include <future>
#include <memory>

#include "platform/types.hpp"

namespace test_support {

// Calls `start` with a responder and waits until it is answered.
inline platform::SchemeResponse answer_of(const std::function<void(platform::SchemeResponder)>& start) {
  auto answered = std::make_shared<std::promise<platform::SchemeResponse>>();
  auto answer = answered->get_future();
  start([answered](platform::SchemeResponse r) { answered->set_value(std::move(r)); });
  return answer.get();
}

}  // namespace test_support
