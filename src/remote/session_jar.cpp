/*
 * Keeps session cookies by name in one map and mirrors them to a keyring item as a JSON object.
 * load() starts the keyring read, and the operations that touch the map first wait on loaded_,
 * then take m_. URLs are reduced to an origin and compared with the normalized list before a
 * cookie is taken or handed out. Until a keyring has answered, removals are also noted in
 * forgotten_, so that a later read can be merged with what happened meanwhile.
 */
#include "remote/session_jar.hpp"

#include <strings.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/trim.hpp"
#include "core/url.hpp"

namespace remote {

namespace {

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Walks the attributes one by one between semicolons, ignoring case and surrounding spaces. For "
// Path=/; Max-Age=0" it tests "Path=/" and then "Max-Age=0", which matches. The length is checked
// first because the view is not NUL-terminated, so "Max-Age=01" does not match.
bool removes(std::string_view attributes) {
  while (!attributes.empty()) {
    std::size_t semi = attributes.find(';');
    std::string_view a = core::trim_space(attributes.substr(0, semi));
    if (a.size() == 9 && ::strncasecmp(a.data(), "max-age=0", 9) == 0) return true;
    if (semi == std::string_view::npos) break;
    attributes.remove_prefix(semi + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> origin_of(const std::string& url) {
  auto parsed = core::Url::parse(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return parsed->origin();
}

std::shared_ptr<SessionJar> SessionJar::load(std::shared_ptr<platform::Keychain> keychain, std::string service,
                                             std::vector<std::string> origins) {
  std::vector<std::string> normalized;
  for (const auto& o : origins) {
    // An origin that does not parse or has no host is dropped without an error; if none is left,
    // the jar serves no URL.
    if (auto n = origin_of(o)) normalized.push_back(*n);
  }
  std::shared_ptr<SessionJar> jar(new SessionJar(keychain, std::move(service), std::move(normalized)));
  auto done = std::make_shared<std::promise<void>>();
  // The future has to be in place before the read is started, as the other methods wait on it. The
  // closure is used twice, handed to the pool or run here, so the promise is shared between its
  // copies.
  jar->loaded_ = done->get_future().share();
  auto read = [jar, done] {
    {
      std::lock_guard lock(jar->m_);
      (void)jar->read_keyring_locked();
    }
    done->set_value();
  };
  // With no thread to spare, the keyring is read here and now: a jar that
  // never finished loading would hold up every request.
  if (!core::spawn_blocking(read)) read();
  return jar;
}

bool SessionJar::read_keyring_locked() {
  if (keychain_ == nullptr) return false;
  auto stored = keychain_->get(service_, kSessionAccount);
  if (!stored) return false;  // no keyring answered: memory only for now
  answered_ = true;
  std::map<std::string, std::string> read;
  if (stored->has_value()) {
    auto json = core::parse_strict(**stored);
    if (json && json->is_object()) {
      for (const auto& [name, value] : json->items()) {
        if (!value.is_string()) {
          // One value that is not a string discards the whole stored object, not just that entry.
          // The keyring still counts as having answered.
          read.clear();
          break;
        }
        read[name] = value.get<std::string>();
      }
    }
  }
  // The order settles conflicts. With a=1, b=2, c=3 stored, b removed and c set to 9 in the
  // meantime, the result is a=1, c=9. A name that was removed and then set again survives, because
  // jar_ is laid over the stored cookies last.
  for (const auto& name : forgotten_) read.erase(name);
  forgotten_.clear();
  for (auto& [name, value] : jar_) read[name] = std::move(value);
  jar_ = std::move(read);
  return true;
}

bool SessionJar::persisted() const {
  loaded_.wait();
  std::lock_guard lock(m_);
  return answered_;
}

bool SessionJar::serves(const std::string& url) const {
  auto origin = origin_of(url);
  if (!origin) return false;
  for (const auto& o : origins_) {
    if (o == *origin) return true;
  }
  return false;
}

void SessionJar::set_cookies(const std::vector<std::string>& values, const std::string& url) {
  if (!serves(url)) return;
  // Wait before locking: the keyring read takes m_ itself, so waiting with the lock held would
  // deadlock.
  loaded_.wait();
  std::lock_guard lock(m_);
  bool changed = false;
  for (const std::string& header : values) {
    if (!visible_ascii(header)) continue;
    std::string_view text = header;
    std::size_t semi = text.find(';');
    std::string_view pair = text.substr(0, semi);
    // Without a semicolon, semi + 1 would wrap round to 0 and the pair itself would be read as
    // attributes.
    std::string_view attributes = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(core::trim_space(pair.substr(0, eq)));
    std::string value(core::trim_space(pair.substr(eq + 1)));
    if (value.empty() || removes(attributes)) {
      changed |= jar_.erase(name) > 0;
      // The name is remembered even if the jar does not hold it, since the unread keyring item
      // might. This alone is no change, so it triggers no new read.
      if (!answered_) forgotten_.insert(std::move(name));
      continue;
    }
    auto it = jar_.find(name);
    if (it != jar_.end() && it->second == value) continue;
    jar_[name] = std::move(value);
    changed = true;
  }
  if (!changed || keychain_ == nullptr) return;
  if (!answered_ && !read_keyring_locked()) return;
  // Written while the lock is held, so the stored form always matches the jar.
  if (jar_.empty()) {
    (void)keychain_->remove(service_, kSessionAccount);
  } else {
    core::Json object = core::Json::object();
    for (const auto& [name, value] : jar_) object[name] = value;
    (void)keychain_->set(service_, kSessionAccount, core::compact(object));
  }
}

std::optional<std::string> SessionJar::cookies(const std::string& url) {
  if (!serves(url)) return std::nullopt;
  loaded_.wait();
  std::lock_guard lock(m_);
  if (jar_.empty()) return std::nullopt;
  std::string header;
  for (const auto& [name, value] : jar_) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  // Cookies loaded from the keyring never went through visible_ascii, so the finished header is
  // checked too. One control character other than a tab withholds the whole header.
  for (unsigned char c : header) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  }
  return header;
}

std::map<std::string, std::string> SessionJar::entries() const {
  loaded_.wait();
  std::lock_guard lock(m_);
  return jar_;
}

}  // namespace remote
