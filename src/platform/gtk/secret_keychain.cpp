/*
 * Stores, finds and clears passwords in the Secret Service, each identified by its service and
 * account. Every operation turns away the main thread first, then makes libsecret's blocking call
 * with the one shared schema and turns a reported GError into a failed result. Nothing is cached
 * between calls.
 */
#include <libsecret/secret.h>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/system_services.hpp"

namespace platform::gtk {

namespace {

const SecretSchema* schema() {
  // The flag leaves the schema name out of matching, so an item stored under another schema with
  // the same service and account is found too.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Consumes the error: its text is copied before the error that owns it is freed.
core::Error take(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return core::fail(text);
}

constexpr const char* kMainThread = "The keychain is not used on the main thread.";

}  // namespace

core::Result<std::optional<std::string>> SecretKeychain::get(const std::string& service, const std::string& account) {
  if (on_main_thread()) return core::fail(kMainThread);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return take(error);
  // No error and no secret means that no item matches, which is a success with an empty optional,
  // not a failure.
  if (!secret) return std::optional<std::string>{};
  std::string value = secret;
  secret_password_free(secret);
  return std::optional<std::string>{std::move(value)};
}

core::Status SecretKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
  if (on_main_thread()) return core::fail(kMainThread);
  GError* error = nullptr;
  std::string label = service + " (" + account + ")";
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                             "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) return take(error);
  return {};
}

core::Status SecretKeychain::remove(const std::string& service, const std::string& account) {
  if (on_main_thread()) return core::fail(kMainThread);
  GError* error = nullptr;
  // Clearing an item that does not exist sets no error, so it counts as success.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return take(error);
  return {};
}

}  // namespace platform::gtk
