#include "core/json.hpp"

#include <set>
#include <utility>
#include <vector>

namespace core {
namespace {

// Builds the DOM like nlohmann's own parser, and stops at a repeated key or
// at a level deeper than the limit.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  StrictSax(Json& root, std::size_t max_depth) : Base(root, false), max_depth_(max_depth) {}

  bool start_object(std::size_t n) {
    if (depth_ == 0) outer_is_object_ = true;
    if (!enter()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) return false;
    if (depth_ == 1) outer_key_ = k;
    return Base::key(k);
  }

  bool too_deep() const { return too_deep_; }
  // The outermost object's key under which the reader went too deep.
  std::optional<std::string> too_deep_under() const {
    if (!too_deep_ || !outer_is_object_ || depth_ < 2) return std::nullopt;
    return outer_key_;
  }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  bool too_deep_ = false;
  bool outer_is_object_ = false;
  std::string outer_key_;
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text, std::size_t max_depth) {
  return read_strict(text, max_depth).value;
}

StrictReading read_strict(std::string_view text, std::size_t max_depth) {
  Json root;
  StrictSax sax(root, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  StrictReading reading;
  if (ok && !sax.is_errored()) {
    reading.value = std::move(root);
  } else {
    reading.too_deep = sax.too_deep();
    reading.outer_key = sax.too_deep_under();
  }
  return reading;
}

bool depth_exceeds(const Json& value, std::size_t levels) {
  // Each entry: a container and its level.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (level + 1 > levels) return true;
    for (const Json& child : *v) pending.emplace_back(&child, level + 1);
  }
  return false;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace core
