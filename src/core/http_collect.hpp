#pragma once
// The transfer of Client::start(): the body collected whole, in memory or in
// a file. Part of core/http; nothing else uses it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_transfer.hpp"

namespace core::http {

// The body is collected here, on the loop's thread: in memory while it is
// small, then in a file; never past the limit.
struct Collect : Transfer {
  Request owned;
  std::shared_ptr<CookieStore> cookies;
  std::function<void(Result<Response>)> done;
  std::optional<std::string> refused;  // why the body was not taken

  void head_complete() override {}
  std::size_t body(std::string_view piece) override;
  bool stopped() override { return owned.stopped && owned.stopped(); }
  void ended(CURLcode code, const std::string& error) override;

  // A body that finds no room on the disk is too large for it.
  static std::string not_stored(const std::string& error);
  std::size_t refuse(std::string why);
};

}  // namespace core::http
