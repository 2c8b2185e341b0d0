/*
 * Reaches the Secret Service through libsecret's blocking calls, each bounded by its own Watchdog
 * thread that cancels the call's GCancellable once the limit passes. open() gets the service, then
 * the default collection, keeping only that collection's object path. read, write and remove each
 * build an Attributes table of service and user name under one schema. When a call fails,
 * error_text adds the limit to the library's message if the watchdog had expired.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace yelt {
namespace {

// Entries match on the two string attributes; the null-named entry ends the list, and the static
// schema outlives every call that is given its address.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "com.yelt.converter.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels the call's GCancellable when the call outlives its limit.
class Watchdog {
 public:
  // Fails when its thread cannot start; the call must then not be made, as
  // nothing would stop it.
  static Result<std::unique_ptr<Watchdog>> start(std::chrono::milliseconds limit) {
    // The Watchdog exists before its thread so the thread can hold its raw pointer; the destructor
    // joins the thread before that pointer dies.
    auto watchdog = std::unique_ptr<Watchdog>(new Watchdog());
    try {
      watchdog->thread_ = std::thread([w = watchdog.get(), limit] { w->watch(limit); });
    } catch (const std::system_error& e) {
      // The unique_ptr then destroys the Watchdog; thread_ is not joinable, so only the
      // cancellable is released.
      return fail("cannot watch the secret service call: " + e.code().message());
    }
    return watchdog;
  }
  ~Watchdog() {
    if (thread_.joinable()) {
      {
        // done_ is set under the mutex before notifying, so the watching thread cannot miss the
        // wake-up; the join comes before the unref, because the thread may still cancel.
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  Watchdog() : cancellable_(g_cancellable_new()) {}

  // The thread's body. Nothing may end the program from here: should waiting
  // fail, the call is cancelled at once.
  void watch(std::chrono::milliseconds limit) noexcept {
    try {
      std::unique_lock lock(mutex_);
      // Returns false only when the limit passed with done_ still false, e.g. a call still running
      // after 5000 ms.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    } catch (...) {
      // expired_ stays false here, so error_text gives only the library's message.
      g_cancellable_cancel(cancellable_);
    }
  }

  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

std::string error_text(GError* error, Watchdog& watchdog, std::chrono::milliseconds limit) {
  // The library may fail a call without setting an error.
  std::string text = error ? error->message : "unknown secret service failure";
  if (watchdog.expired()) {
    // Gives e.g. "the secret service did not answer within 5000 ms (...)" with the library's
    // message in the parentheses.
    text = "the secret service did not answer within " + std::to_string(limit.count()) + " ms (" + text + ")";
  }
  return text;
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
};

struct Attributes {
  GHashTable* table;
  // The table has no destroy functions and holds pointers into the given strings without copying
  // them, so those strings must outlive the Attributes.
  Attributes(const std::string& service, const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

struct SecretEntry::Impl {
  SecretService* service = nullptr;
  std::string collection_path;
  std::string service_name;
  std::string user;
  std::chrono::milliseconds limit{};
  ~Impl() {
    if (service) g_object_unref(service);
  }
};

SecretEntry::SecretEntry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretEntry::SecretEntry(SecretEntry&&) noexcept = default;
SecretEntry& SecretEntry::operator=(SecretEntry&&) noexcept = default;
SecretEntry::~SecretEntry() = default;

Result<SecretEntry> SecretEntry::open(std::string service, std::string user, std::chrono::milliseconds call_limit) {
  auto impl = std::make_unique<Impl>();
  impl->service_name = std::move(service);
  impl->user = std::move(user);
  impl->limit = call_limit;
  {
    // Scoped so the first watchdog is joined and freed before the second call, which gets a full
    // limit of its own.
    YELT_TRY(const auto watchdog, Watchdog::start(call_limit));
    GErrorHolder err;
    impl->service = secret_service_get_sync(SECRET_SERVICE_NONE, watchdog->cancellable(), &err.error);
    if (!impl->service) return fail(error_text(err.error, *watchdog, call_limit));
  }
  YELT_TRY(const auto watchdog, Watchdog::start(call_limit));
  GErrorHolder err;
  SecretCollection* collection = secret_collection_for_alias_sync(
      impl->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, watchdog->cancellable(), &err.error);
  if (!collection) {
    if (err.error) return fail(error_text(err.error, *watchdog, call_limit));
    return fail("the secret service has no default keyring");
  }
  const bool locked = secret_collection_get_locked(collection);
  // Only the path is kept; write names the collection by it.
  impl->collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  g_object_unref(collection);
  // On failure Impl's destructor releases the service reference.
  if (locked) return fail("the default keyring is locked");
  return SecretEntry(std::move(impl));
}

Result<std::optional<std::string>> SecretEntry::read() const {
  Attributes attrs(impl_->service_name, impl_->user);
  YELT_TRY(const auto watchdog, Watchdog::start(impl_->limit));
  GErrorHolder err;
  SecretValue* value =
      secret_service_lookup_sync(impl_->service, entry_schema(), attrs.table, watchdog->cancellable(), &err.error);
  // An error counts even when a value came back too.
  if (err.error) {
    if (value) secret_value_unref(value);
    return fail(error_text(err.error, *watchdog, impl_->limit));
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copied by length, so zero bytes inside the secret are kept; a null pointer gives an empty
  // string.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Status SecretEntry::write(const std::string& secret) const {
  Attributes attrs(impl_->service_name, impl_->user);
  const std::string label = impl_->service_name + " (" + impl_->user + ")";
  YELT_TRY(const auto watchdog, Watchdog::start(impl_->limit));
  // Made after the watchdog starts, so a failed start leaves nothing to release.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GErrorHolder err;
  const gboolean stored =
      secret_service_store_sync(impl_->service, entry_schema(), attrs.table, impl_->collection_path.c_str(),
                                label.c_str(), value, watchdog->cancellable(), &err.error);
  secret_value_unref(value);
  if (!stored) return fail(error_text(err.error, *watchdog, impl_->limit));
  return {};
}

Result<bool> SecretEntry::remove() const {
  Attributes attrs(impl_->service_name, impl_->user);
  YELT_TRY(const auto watchdog, Watchdog::start(impl_->limit));
  GErrorHolder err;
  const gboolean removed =
      secret_service_clear_sync(impl_->service, entry_schema(), attrs.table, watchdog->cancellable(), &err.error);
  // The error is checked first, because removed is false both on failure and when no entry
  // matched.
  if (err.error) return fail(error_text(err.error, *watchdog, impl_->limit));
  return removed != FALSE;
}

}  // namespace yelt
