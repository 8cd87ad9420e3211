#include "linux/LibsecretStore.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarnwick {

namespace {

// Our items carry this schema name besides the two attributes, so another
// program's item with the same attribute names never matches.
const SecretSchema kSchema = {"app.tarnwick.Tarnwick.Secret",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GObjectFree {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectFree>;

struct HashFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    Error(Error&&) = delete;
    Error& operator=(Error&&) = delete;
    ~Error() {
        if (error_) g_error_free(error_);
    }
    GError** out() { return &error_; }
    GError* get() const { return error_; }

    [[noreturn]] void raise(const char* what) const {
        using Kind = SecretStoreError::Kind;
        Kind kind = Kind::failed;
        if (!error_) throw SecretStoreError(kind, what);
        if (error_->domain == G_DBUS_ERROR) {
            switch (error_->code) {
                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_NO_SERVER:
                case G_DBUS_ERROR_DISCONNECTED:
                case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
                case G_DBUS_ERROR_SPAWN_FAILED:
                case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
                case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
                case G_DBUS_ERROR_UNKNOWN_OBJECT:
                case G_DBUS_ERROR_UNKNOWN_METHOD:
                case G_DBUS_ERROR_TIMEOUT:
                case G_DBUS_ERROR_TIMED_OUT:
                    kind = Kind::unavailable;
                    break;
                default:
                    break;
            }
        } else if (error_->domain == G_IO_ERROR) {
            // A dismissed unlock prompt comes back as a cancellation.
            kind = error_->code == G_IO_ERROR_CANCELLED ? Kind::locked : Kind::unavailable;
        } else if (error_->domain == SECRET_ERROR && error_->code == SECRET_ERROR_IS_LOCKED) {
            kind = Kind::locked;
        }
        // gnome-keyring refuses an item in a locked collection with a plain
        // failure whose text is all that tells it apart.
        if (kind == Kind::failed && error_->message && g_strrstr(error_->message, "locked")) kind = Kind::locked;
        throw SecretStoreError(kind, std::string(what) + ": " + (error_->message ? error_->message : ""));
    }

private:
    GError* error_ = nullptr;
};

// Every call into the service ends within a bounded time: a service that never
// answers, or a keyring prompt nobody sees (no desktop, a locked screen), would
// otherwise hold the calling thread for good. The calls of one operation share
// one cancellable, cancelled by a watchdog once the time is up; a cancelled
// call fails, and the operation reports the store unavailable.
constexpr auto kOperationLimit = std::chrono::seconds(5);
thread_local GCancellable* currentCancellable = nullptr;

class OperationDeadline {
public:
    OperationDeadline() : cancellable_(g_cancellable_new()) {
        currentCancellable = cancellable_;
        watchdog_ = std::jthread([this](std::stop_token stop) {
            std::mutex m;
            std::unique_lock lock(m);
            std::condition_variable_any cv;
            if (!cv.wait_for(lock, stop, kOperationLimit, [] { return false; }) && !stop.stop_requested())
                g_cancellable_cancel(cancellable_);
        });
    }
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;
    OperationDeadline(OperationDeadline&&) = delete;
    OperationDeadline& operator=(OperationDeadline&&) = delete;
    ~OperationDeadline() {
        watchdog_.request_stop();
        watchdog_.join();
        currentCancellable = nullptr;
        g_object_unref(cancellable_);
    }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

private:
    GCancellable* cancellable_;
    std::jthread watchdog_;
};

GCancellable* cancellable() { return currentCancellable; }

GRef<SecretService> open() {
    Error error;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), error.out()));
    if (!bus) throw SecretStoreError(SecretStoreError::Kind::unavailable, "no session bus");
    // GLib would end the whole program when the session bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Secrets travel only inside an opened session (never as plain D-Bus
    // arguments); a service that cannot open one is not used at all.
    GRef<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(), error.out()));
    if (!service) error.raise("secret service");
    return service;
}

std::unique_ptr<GHashTable, HashFree> attributes(const std::string& service, const std::string& account) {
    std::unique_ptr<GHashTable, HashFree> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

// The matching items, unlocked where the service agrees. A match that stays
// locked is reported, never passed over: the caller would take it for absent.
std::unique_ptr<GList, ListFree> search(SecretService* service, GHashTable* attrs, bool loadSecrets) {
    Error error;
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
        service, &kSchema, attrs, static_cast<SecretSearchFlags>(flags), cancellable(), error.out()));
    if (error.get()) error.raise("search");
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
            throw SecretStoreError(SecretStoreError::Kind::locked, "the item's collection did not unlock");
    }
    if (items) return items;
    // A locked keyring hides its items from a search, so finding nothing
    // means "absent" only once the collection we keep items in is open.
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                       SECRET_COLLECTION_NONE, cancellable(), error.out()));
    if (error.get()) error.raise("default collection");
    if (collection && secret_collection_get_locked(collection.get())) {
        GList one{collection.get(), nullptr, nullptr};
        GList* unlocked = nullptr;
        secret_service_unlock_sync(service, &one, cancellable(), &unlocked, nullptr);
        const bool opened = unlocked != nullptr;
        g_list_free_full(unlocked, g_object_unref);
        if (!opened || secret_collection_get_locked(collection.get()))
            throw SecretStoreError(SecretStoreError::Kind::locked, "the keyring did not unlock");
        return search(service, attrs, loadSecrets);
    }
    return items;
}

}  // namespace

std::optional<crypto::SecretBytes> LibsecretStore::read(const std::string& service, const std::string& account) {
    OperationDeadline deadline;
    auto secrets = open();
    auto attrs = attributes(service, account);
    auto items = search(secrets.get(), attrs.get(), true);
    if (!items) return std::nullopt;
    std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(static_cast<SecretItem*>(items->data)));
    if (!value) throw SecretStoreError(SecretStoreError::Kind::failed, "the item's secret could not be loaded");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return crypto::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
}

void LibsecretStore::write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) {
    OperationDeadline deadline;
    auto secrets = open();
    auto attrs = attributes(service, account);
    std::unique_ptr<SecretValue, ValueFree> value(secret_value_new(
        reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), "application/octet-stream"));
    Error error;
    // An existing item keeps its place and only its secret changes.
    auto items = search(secrets.get(), attrs.get(), false);
    if (items) {
        if (!secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), cancellable(), error.out()))
            error.raise("update");
        return;
    }
    const std::string label = service + " " + account;
    if (!secret_service_store_sync(secrets.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), cancellable(), error.out()))
        error.raise("store");
}

void LibsecretStore::remove(const std::string& service, const std::string& account) {
    OperationDeadline deadline;
    auto secrets = open();
    auto attrs = attributes(service, account);
    Error error;
    // False without an error only says that nothing matched.
    if (!secret_service_clear_sync(secrets.get(), &kSchema, attrs.get(), cancellable(), error.out()) && error.get())
        error.raise("delete");
}

}  // namespace tarnwick
