/*
 * Gathers an answer's body on the loop's thread and delivers the finished answer to a callback.
 * body() grows a string until it would pass kCollectedInMemory, then moves what it has into a file
 * and appends there. A refusal drops the body, leaves its reason in `refused` and makes libcurl
 * abort, after which ended() prefers that reason to libcurl's own text. ended() then calls `done`,
 * at once or from a task.
 */
#include "core/http_collect.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/runtime.hpp"

namespace core::http {

std::size_t Collect::body(std::string_view piece) {
  // A declared length over the limit is refused at the first piece. Otherwise the sum decides:
  // with a limit of 10 and 8 bytes held, 2 more fit and 3 do not.
  if (response.body_size() + piece.size() > owned.body_limit ||
      (response.content_length && *response.content_length > owned.body_limit)) {
    return refuse(std::string(kTooLarge));
  }
  if (!response.body_file && response.body.size() + piece.size() <= kCollectedInMemory) {
    if (response.body.empty()) {
      response.body.reserve(std::min<std::uint64_t>(kCollectedInMemory, response.content_length.value_or(0)));
    }
    response.body.append(piece);
    return piece.size();
  }
  if (!response.body_file) {
    std::error_code ignored;
    auto folder = owned.spill_folder.empty() ? std::filesystem::temp_directory_path(ignored) : owned.spill_folder;
    auto file = BodyFile::create(folder, owned.spill_budget, owned.spill_to_memory);
    if (!file) return refuse(not_stored(file.error()));
    response.body_file = std::move(*file);
    auto moved = response.body_file->append(response.body);
    // Swapping with an empty string frees the memory, which clear() would keep.
    std::string().swap(response.body);
    if (!moved) return refuse(not_stored(moved.error()));
  }
  if (auto added = response.body_file->append(piece); !added) return refuse(not_stored(added.error()));
  return piece.size();
}

std::string Collect::not_stored(const std::string& error) {
  if (error == BodyFile::kNoRoom) return std::string(kTooLarge);
  return "the answer could not be stored: " + error;
}

std::size_t Collect::refuse(std::string why) {
  refused = std::move(why);
  std::string().swap(response.body);
  response.body_file.reset();
  return CURL_WRITEFUNC_ERROR;
}

void Collect::ended(CURLcode code, const std::string& error) {
  finish_head_at_end(code);
  Result<Response> result = fail(code == CURLE_OK ? std::string("the answer had no head") : error);
  if (head_done) {
    if (refused) {
      response.body_error = *refused;
    } else if (code != CURLE_OK) {
      response.body_error = error;
    }
    // A body cut short is dropped, so the receiver gets the head and the reason without partial
    // content.
    if (response.body_error) {
      std::string().swap(response.body);
      response.body_file.reset();
    }
    result = std::move(response);
  }
  // The cookie store may write to the keychain: an answer that sets
  // cookies is handed over from a task, any other at once.
  std::vector<std::string> set = result && cookies ? result->header_values("Set-Cookie") : std::vector<std::string>{};
  if (set.empty()) {
    done(std::move(result));
    return;
  }
  struct Delivery {
    std::shared_ptr<CookieStore> cookies;
    std::vector<std::string> set;
    std::string url;
    std::function<void(Result<Response>)> done;
    Result<Response> result;
    void run() {
      // The cookies go in first, so a request sent from `done` can already find them.
      cookies->set_cookies(set, url);
      done(std::move(result));
    }
  };
  auto delivery = std::make_shared<Delivery>(
      Delivery{std::move(cookies), std::move(set), owned.url, std::move(done), std::move(result)});
  if (!core::spawn([delivery] { delivery->run(); })) delivery->run();
}

}  // namespace core::http
