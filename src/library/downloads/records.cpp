/*
 * Turns the download queue's records into JSON and reads sources and saved requests back. The
 * writers emit each field, with null for an absent optional. The readers take an object or a
 * positional array through the same `field` lookup, check types as they go and stop at the first
 * fault, so a caller gets a full record or an error text. The last two functions write and read
 * the etag kept beside a partial download.
 */
#include "library/downloads/records.hpp"

#include <string>

namespace downloads {
namespace {

using core::Json;

// The JSON parser stores whole numbers from zero up as unsigned, so among parsed values the signed
// tag means a negative one.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_integer: return "a negative integer";
    case Json::value_t::number_float: return "a floating point number";
    default: return "a value";
  }
}

core::Error wrong_type(const Json& v, const char* expected) {
  return core::fail("invalid type: " + type_name(v) + ", expected " + expected);
}

core::Error missing(const char* key) { return core::fail(std::string("missing field `") + key + "`"); }

core::Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.get<std::string>();
}

// A non-negative number may also carry the signed tag when it was built from a C++ int. Json(5) is
// therefore accepted as 5, while -1 gives "invalid type: a negative integer, expected u64".
core::Result<std::uint64_t> read_u64(const Json& v) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return wrong_type(v, "u64");
  }
  return v.get<std::uint64_t>();
}

core::Result<std::map<std::string, std::string>> read_notes(const Json& v) {
  if (!v.is_object()) return wrong_type(v, "a map");
  std::map<std::string, std::string> out;
  // One value that isn't a string rejects the whole map, rather than dropping that entry.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return wrong_type(it.value(), "a string");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// The value of `key` in an object record, or the value at `index` of an
// array record; null when absent.
const Json* field(const Json& record, const char* key, std::size_t index) {
  // Callers check first that the record is an object or an array. The pointer leads into `record`,
  // so it must not outlive it, and a key holding JSON null still gives a pointer, not nullptr.
  if (record.is_object()) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  return index < record.size() ? &record[index] : nullptr;
}

}  // namespace

Json to_json(const Source& s) {
  Json j = Json::object();
  j["url"] = s.url;
  j["size"] = s.size;
  j["sha256"] = s.sha256;
  return j;
}

Json to_json(const Saved& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["version"] = s.version;
  // The key stays even without a source; read_saved treats null like a missing key.
  j["source"] = s.source ? to_json(*s.source) : Json(nullptr);
  j["auto"] = s.automatic;
  Json notes = Json::object();
  for (const auto& [label, path] : s.notes) notes[label] = path;
  j["notes"] = std::move(notes);
  return j;
}

Json to_json(const Status& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["version"] = s.version;
  j["state"] = s.state;
  j["received"] = s.received;
  j["total"] = s.total ? Json(*s.total) : Json(nullptr);
  j["error"] = s.error ? Json(*s.error) : Json(nullptr);
  return j;
}

core::Result<Source> read_source(const Json& v) {
  if (!v.is_object() && !v.is_array()) return wrong_type(v, "struct Source");
  // Only arrays that are too long stop here. A short one fails at its first absent index: ["u", 5]
  // passes url and size, then reports "invalid length 2, expected 3 elements" at sha256.
  if (v.is_array() && v.size() > 3) return core::fail("invalid length " + std::to_string(v.size()) + ", expected 3 elements");
  Source s;
  const Json* url = field(v, "url", 0);
  if (!url) return v.is_array() ? core::fail("invalid length " + std::to_string(v.size()) + ", expected 3 elements")
                                : missing("url");
  auto u = read_text(*url);
  if (!u) return core::fail(u.error());
  s.url = *u;
  const Json* size = field(v, "size", 1);
  if (!size) return v.is_array() ? core::fail("invalid length " + std::to_string(v.size()) + ", expected 3 elements")
                                 : missing("size");
  auto n = read_u64(*size);
  if (!n) return core::fail(n.error());
  s.size = *n;
  const Json* sha = field(v, "sha256", 2);
  if (!sha) return v.is_array() ? core::fail("invalid length " + std::to_string(v.size()) + ", expected 3 elements")
                                : missing("sha256");
  auto h = read_text(*sha);
  if (!h) return core::fail(h.error());
  s.sha256 = *h;
  return s;
}

core::Result<Saved> read_saved(const Json& v) {
  if (!v.is_object() && !v.is_array()) return wrong_type(v, "struct Saved");
  // An array may leave out only its tail, `auto` and `notes`; a request without a source needs
  // null in third place. Past this check, a missing id or version can only come from an object.
  if (v.is_array() && (v.size() < 3 || v.size() > 5))
    return core::fail("invalid length " + std::to_string(v.size()) + ", expected 3 to 5 elements");
  Saved s;
  const Json* id = field(v, "id", 0);
  if (!id) return missing("id");
  auto i = read_text(*id);
  if (!i) return core::fail(i.error());
  s.id = *i;
  const Json* version = field(v, "version", 1);
  if (!version) return missing("version");
  auto ver = read_text(*version);
  if (!ver) return core::fail(ver.error());
  s.version = *ver;
  if (const Json* source = field(v, "source", 2); source && !source->is_null()) {
    auto src = read_source(*source);
    if (!src) return core::fail(src.error());
    s.source = *src;
  }
  // Unlike `source`, a null here is an error; only an absent value keeps the default of false. The
  // same goes for `notes`.
  if (const Json* a = field(v, "auto", 3)) {
    if (!a->is_boolean()) return wrong_type(*a, "a boolean");
    s.automatic = a->get<bool>();
  }
  if (const Json* notes = field(v, "notes", 4)) {
    auto n = read_notes(*notes);
    if (!n) return core::fail(n.error());
    s.notes = std::move(*n);
  }
  return s;
}

std::string meta_text(const std::optional<std::string>& etag) {
  Json j = Json::object();
  j["etag"] = etag ? Json(*etag) : Json(nullptr);
  return core::compact(j);
}

// Text that doesn't parse, a value that isn't an object and an etag that isn't a string all give
// nullopt, so the caller needs no error path.
std::optional<std::string> meta_etag(std::string_view text) {
  auto j = core::parse_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("etag");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace downloads
