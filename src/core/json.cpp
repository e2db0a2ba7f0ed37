#include "core/json.hpp"

#include <set>
#include <vector>

namespace core {
namespace {

// Builds the DOM like nlohmann's own parser, and stops at a repeated key.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit StrictSax(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) return false;
    return Base::key(k);
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || sax.is_errored()) return std::nullopt;
  return root;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace core
