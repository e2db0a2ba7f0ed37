#pragma once
// Status codes as people read them: "404 Not Found".
#include <string>

namespace core::http {

// The code followed by its standard reason phrase ("503 Service
// Unavailable"); the code alone when it has no standard phrase.
std::string status_text(int status);

}  // namespace core::http
