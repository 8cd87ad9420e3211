#include "linux/LibsecretStore.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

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
                // The bus itself says no one offers the service, and none
                // can be started for it: waiting will not make one answer.
                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                    kind = Kind::noService;
                    break;
                case G_DBUS_ERROR_NO_SERVER:
                case G_DBUS_ERROR_DISCONNECTED:
                case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
                case G_DBUS_ERROR_SPAWN_FAILED:
                case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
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
            // Cancelled too: no prompt is ever shown, so only our own time
            // limit (or a quit) cancels a call.
            kind = Kind::unavailable;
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
// answers would otherwise hold the calling thread for good. The calls of one
// operation share one cancellable, cancelled by a watchdog once the time is up
// (or by cancelCalls()); a cancelled call fails, and the operation reports the
// store unavailable.
constexpr auto kOperationLimit = std::chrono::seconds(5);
thread_local GCancellable* currentCancellable = nullptr;

class OperationDeadline {
public:
    explicit OperationDeadline(std::shared_ptr<LibsecretStore::Calls> calls)
        : calls_(std::move(calls)), cancellable_(g_cancellable_new()) {
        {
            std::lock_guard lock(calls_->mutex);
            calls_->running.insert(cancellable_);
        }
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
        {
            std::lock_guard lock(calls_->mutex);
            calls_->running.erase(cancellable_);
        }
        currentCancellable = nullptr;
        g_object_unref(cancellable_);
    }

private:
    std::shared_ptr<LibsecretStore::Calls> calls_;
    GCancellable* cancellable_;
    std::jthread watchdog_;
};

GCancellable* cancellable() {
    return currentCancellable;
}

GRef<SecretService> open() {
    Error error;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), error.out()));
    if (!bus) throw SecretStoreError(SecretStoreError::Kind::unavailable, "no session bus");
    // GLib would end the whole program when the session bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Secrets travel only inside an opened session (never as plain D-Bus
    // arguments); a service that cannot open one is not used at all.
    GRef<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                         cancellable(), error.out()));
    if (!service) error.raise("secret service");
    return service;
}

// Without an account: every item of the service.
std::unique_ptr<GHashTable, HashFree> attributes(const std::string& service,
                                                 const std::optional<std::string>& account) {
    std::unique_ptr<GHashTable, HashFree> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account->c_str()));
    return table;
}

// The matching items. A match that is locked is reported, never passed
// over: the caller would take it for absent. Nothing is asked to unlock: an
// unlock prompt would pop up at start-up and at every retry.
std::unique_ptr<GList, ListFree> search(SecretService* service, GHashTable* attrs, bool loadSecrets) {
    Error error;
    int flags = SECRET_SEARCH_ALL;
    if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
        service, &kSchema, attrs, static_cast<SecretSearchFlags>(flags), cancellable(), error.out()));
    if (error.get()) error.raise("search");
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
            throw SecretStoreError(SecretStoreError::Kind::locked, "the item's collection is locked");
    }
    if (items) return items;
    // A locked keyring hides its items from a search, so finding nothing
    // means "absent" only once the collection we keep items in is open.
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), error.out()));
    if (error.get()) error.raise("default collection");
    if (collection && secret_collection_get_locked(collection.get()))
        throw SecretStoreError(SecretStoreError::Kind::locked, "the keyring is locked");
    return items;
}

}  // namespace

std::optional<crypto::SecretBytes> LibsecretStore::read(const std::string& service, const std::string& account) {
    OperationDeadline deadline(calls_);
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
    OperationDeadline deadline(calls_);
    auto secrets = open();
    auto attrs = attributes(service, account);
    std::unique_ptr<SecretValue, ValueFree> value(secret_value_new(
        reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), "application/octet-stream"));
    Error error;
    // An existing item keeps its place and only its secret changes.
    auto items = search(secrets.get(), attrs.get(), false);
    if (items) {
        if (!secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), cancellable(),
                                         error.out()))
            error.raise("update");
        return;
    }
    // Storing into a default keyring that does not exist has the service
    // prompt the user to create one; the call's time limit would cut that
    // prompt off, and every later retry would raise it again. The keyring is
    // the user's to create: once it appears, the store's watch hears of it.
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), error.out()));
    if (error.get()) error.raise("default collection");
    if (!collection) throw SecretStoreError(SecretStoreError::Kind::noKeyring, "there is no default keyring");
    const std::string label = service + " " + account;
    if (!secret_service_store_sync(secrets.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), cancellable(), error.out()))
        error.raise("store");
}

void LibsecretStore::remove(const std::string& service, const std::string& account) {
    OperationDeadline deadline(calls_);
    auto secrets = open();
    auto attrs = attributes(service, account);
    Error error;
    // False without an error only says that nothing matched.
    if (!secret_service_clear_sync(secrets.get(), &kSchema, attrs.get(), cancellable(), error.out()) && error.get())
        error.raise("delete");
}

std::vector<std::string> LibsecretStore::accounts(const std::string& service) {
    OperationDeadline deadline(calls_);
    auto secrets = open();
    auto attrs = attributes(service, std::nullopt);
    auto items = search(secrets.get(), attrs.get(), false);
    std::vector<std::string> out;
    for (GList* l = items.get(); l; l = l->next) {
        std::unique_ptr<GHashTable, HashFree> found(secret_item_get_attributes(static_cast<SecretItem*>(l->data)));
        if (const auto* account = static_cast<const char*>(g_hash_table_lookup(found.get(), "account")))
            out.emplace_back(account);
    }
    return out;
}

void LibsecretStore::cancelCalls() {
    std::lock_guard lock(calls_->mutex);
    for (void* c : calls_->running) g_cancellable_cancel(static_cast<GCancellable*>(c));
}

namespace {

// Listens on a thread of its own, with a GLib main loop of its own, so that
// nothing of GLib's runs on the caller's threads.
class ServiceWatch final : public SecretStore::Watch {
public:
    explicit ServiceWatch(std::function<void()> changed)
        : changed_(std::move(changed)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] { run(); });
    }
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;
    ServiceWatch(ServiceWatch&&) = delete;
    ServiceWatch& operator=(ServiceWatch&&) = delete;
    ~ServiceWatch() override {
        // Quit from inside the loop, so a quit before it runs is not lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        g_cancellable_cancel(connecting_);
        thread_.join();
        g_object_unref(connecting_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

private:
    static void fired(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer self) {
        static_cast<ServiceWatch*>(self)->changed_();
    }

    void run() {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A bus of its own: the shared one dispatches its signals to the
        // thread that first made it.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, connecting_, &error);
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, connecting_, &error)
                    : nullptr;
        g_free(address);
        if (error) g_error_free(error);
        std::vector<guint> subscriptions;
        if (bus) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            const auto subscribe = [&](const char* sender, const char* interface, const char* member,
                                       const char* arg0) {
                subscriptions.push_back(g_dbus_connection_signal_subscribe(
                    bus, sender, interface, member, nullptr, arg0, G_DBUS_SIGNAL_FLAGS_NONE, &fired, this, nullptr));
            };
            subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "org.freedesktop.secrets");
            for (const char* member : {"CollectionCreated", "CollectionChanged", "CollectionDeleted"})
                subscribe("org.freedesktop.secrets", "org.freedesktop.Secret.Service", member, nullptr);
            subscribe("org.freedesktop.secrets", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                      "org.freedesktop.Secret.Collection");
            g_main_loop_run(loop_);
            for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        } else {
            g_main_loop_run(loop_);
        }
        g_main_context_pop_thread_default(context_);
    }

    std::function<void()> changed_;
    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* connecting_ = g_cancellable_new();
    std::thread thread_;
};

}  // namespace

std::unique_ptr<SecretStore::Watch> LibsecretStore::watch(std::function<void()> changed) {
    return std::make_unique<ServiceWatch>(std::move(changed));
}

}  // namespace tarnwick
