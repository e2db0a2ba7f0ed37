#include "core/json.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace core {
namespace {

// Builds the value as it reads, and stops at a repeated key or at a level
// deeper than the limit. Reading arguments, it takes a repeated key and
// notes it, and notes the string tokens (keys and string values, numbered in
// the order of the text) listed as mended. Each open object keeps the
// positions of its keys in a hash table, so that a key is looked up once,
// not compared with every key before it.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictSax(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}
  StrictSax(Json& root, std::size_t max_depth, const std::vector<std::size_t>& mended,
            std::vector<std::pair<std::string, std::string>>& faults)
      : root_(root), max_depth_(max_depth), arguments_(true), mended_(&mended), faults_(&faults) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool binary(binary_t& value) { return put(std::move(value)); }
  bool string(string_t& value) {
    if (next_token_mended() && depth_ >= 1) fault_under(outer_key_, kUnpairedSurrogate);
    return put(value);
  }

  bool start_object(std::size_t) {
    if (depth_ == 0) outer_is_object_ = true;
    if (!enter()) return false;
    open_.push_back(add(Json::value_t::object));
    keys_.emplace_back();
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    open_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open_.push_back(add(Json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    --depth_;
    return true;
  }
  bool key(string_t& k) {
    bool half_surrogate = next_token_mended();
    // The members in the order of the text, as the object keeps them.
    auto& members = static_cast<Json::object_t::Container&>(open_.back()->get_ref<Json::object_t&>());
    auto [at, fresh] = keys_.back().try_emplace(k, members.size());
    if (fresh) {
      members.emplace_back(k, nullptr);
      slot_ = &members.back().second;
    } else {
      if (!arguments_) return false;
      if (depth_ == 1) {
        fault_under(k, "duplicate field `" + k + "`");
      } else {
        fault_under(outer_key_, "duplicate key `" + k + "`");
      }
      // The last value is kept, where the first one was.
      slot_ = &members[at->second].second;
    }
    if (depth_ == 1) outer_key_ = k;
    // A key of the outermost object that held half a surrogate pair is read
    // by no command; one further in belongs to its outer key's value.
    if (half_surrogate && depth_ > 1) fault_under(outer_key_, kUnpairedSurrogate);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    errored_ = true;
    return false;
  }
  bool is_errored() const { return errored_; }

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
  // Puts a value into the open array or object (at the key just read), or
  // makes it the root, and returns where it is.
  template <class Value>
  Json* add(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<Value>(value));
      return &items.back();
    }
    *slot_ = Json(std::forward<Value>(value));
    return slot_;
  }
  template <class Value>
  bool put(Value&& value) {
    add(std::forward<Value>(value));
    return true;
  }
  bool next_token_mended() {
    if (!mended_) return false;
    std::size_t token = tokens_++;
    while (next_mended_ < mended_->size() && (*mended_)[next_mended_] < token) ++next_mended_;
    return next_mended_ < mended_->size() && (*mended_)[next_mended_] == token;
  }
  // Only the outermost object's keys are read by name; the first reason
  // found for a key is kept.
  void fault_under(const std::string& key, std::string why) {
    if (!outer_is_object_ || !faulted_.insert(key).second) return;
    faults_->emplace_back(key, std::move(why));
  }

  Json& root_;
  std::size_t max_depth_;
  bool arguments_ = false;
  const std::vector<std::size_t>* mended_ = nullptr;
  std::size_t tokens_ = 0, next_mended_ = 0;
  std::vector<std::pair<std::string, std::string>>* faults_ = nullptr;
  std::unordered_set<std::string> faulted_;
  std::size_t depth_ = 0;
  // The open arrays and objects, outermost first; for each open object, the
  // position of each of its keys; where the value of the key just read goes.
  std::vector<Json*> open_;
  std::vector<std::unordered_map<std::string, std::size_t>> keys_;
  Json* slot_ = nullptr;
  bool too_deep_ = false;
  bool errored_ = false;
  bool outer_is_object_ = false;
  std::string outer_key_;
};

// Rewrites each escape of half a surrogate pair (a backslash, "u" and four
// hex digits) to the escape of U+FFFD, which is as long, and returns the
// numbers of the string tokens that held one (counted from 0 in the order of
// the text, keys included). Only a valid text is read after this, so a text
// that this scan misreads is refused all the same.
std::vector<std::size_t> mend_unpaired_surrogates(std::string& text) {
  std::vector<std::size_t> mended;
  auto code_at = [&](std::size_t at, unsigned& code) {
    if (at + 4 > text.size()) return false;
    code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = text[i];
      unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                       : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                              : 16u;
      if (digit == 16) return false;
      code = code * 16 + digit;
    }
    return true;
  };
  auto low = [](unsigned code) { return code >= 0xDC00 && code <= 0xDFFF; };
  std::size_t token = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++token;
      continue;
    }
    if (c != '\\') continue;
    unsigned code = 0;
    if (i + 1 >= text.size() || text[i + 1] != 'u' || !code_at(i + 2, code)) {
      ++i;  // a one-letter escape, or one that the reader refuses
      continue;
    }
    bool high = code >= 0xD800 && code <= 0xDBFF;
    unsigned next = 0;
    if (high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && code_at(i + 8, next) &&
        low(next)) {
      i += 11;  // a whole pair
      continue;
    }
    if (high || low(code)) {
      text.replace(i + 2, 4, "fffd");
      if (mended.empty() || mended.back() != token) mended.push_back(token);
    }
    i += 5;
  }
  return mended;
}

template <class Sax>
StrictReading read_with(std::string_view text, Json& root, Sax& sax) {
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

}  // namespace

StrictReading read_strict(std::string_view text, std::size_t max_depth) {
  Json root;
  StrictSax sax(root, max_depth);
  return read_with(text, root, sax);
}

std::optional<Json> parse_strict(std::string_view text, std::size_t max_depth) {
  return read_strict(text, max_depth).value;
}

ArgumentReading read_arguments(std::string& text) {
  ArgumentReading arguments;
  std::vector<std::size_t> mended = mend_unpaired_surrogates(text);
  Json root;
  StrictSax sax(root, kMaxDepth, mended, arguments.faults);
  arguments.reading = read_with(text, root, sax);
  if (!arguments.reading.value) arguments.faults.clear();
  return arguments;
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
