#include "linux/AvahiServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <map>
#include <optional>
#include <tuple>

namespace tarnwick::platform {

namespace {

std::string describe(const std::string& what, int error) { return what + ": " + avahi_strerror(error); }

// A client on its own event thread. The first state callbacks run inside
// connect(), on the caller's thread, before the thread starts; later ones on
// the thread. The destructor stops the thread first, so whatever the
// callbacks touch may be destroyed after it.
class ClientThread {
public:
    ClientThread() = default;
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;
    ~ClientThread() {
        stop();
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    // Throws ServiceDiscoveryError when no daemon answers.
    void connect(AvahiClientFlags flags, AvahiClientCallback callback, void* userdata) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) throw ServiceDiscoveryError("service discovery: cannot make an event thread");
        flags_ = flags;
        callback_ = callback;
        userdata_ = userdata;
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), flags, callback, userdata, &error);
        if (!client_) throw ServiceDiscoveryError(describe("service discovery is unavailable", error));
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING)
            throw ServiceDiscoveryError(describe("service discovery is unavailable", AVAHI_ERR_NO_DAEMON));
    }

    void run() {
        if (avahi_threaded_poll_start(poll_) < 0)
            throw ServiceDiscoveryError("service discovery: cannot start the event thread");
        running_ = true;
    }

    // Waits for a callback that runs now; none runs after this.
    void stop() {
        if (running_) avahi_threaded_poll_stop(poll_);
        running_ = false;
    }

    AvahiClient* client() const { return client_; }

    // A client whose daemon went away is dead for good; a new one, made
    // from the thread but outside the dead client's own callback, waits for
    // the daemon to return.
    void reconnectSoon() {
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        timeval now{};
        avahi_elapse_time(&now, 0, 0);
        if (reconnect_)
            api->timeout_update(reconnect_, &now);
        else
            reconnect_ = api->timeout_new(api, &now, &ClientThread::onReconnect, this);
    }

private:
    static void onReconnect(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<ClientThread*>(userdata);
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
        api->timeout_update(timeout, nullptr);
        if (self->client_) avahi_client_free(self->client_);
        int error = 0;
        self->client_ = avahi_client_new(api, AvahiClientFlags(self->flags_ | AVAHI_CLIENT_NO_FAIL), self->callback_,
                                         self->userdata_, &error);
    }

    AvahiThreadedPoll* poll_ = nullptr;  // frees reconnect_ with it
    AvahiClient* client_ = nullptr;
    AvahiTimeout* reconnect_ = nullptr;
    AvahiClientFlags flags_ = AvahiClientFlags(0);
    AvahiClientCallback callback_ = nullptr;
    void* userdata_ = nullptr;
    bool running_ = false;
};

class Advertisement final : public ServiceHandle {
public:
    Advertisement(std::string name, std::string type, std::uint16_t port)
        : name_(std::move(name)), type_(std::move(type)), port_(port) {}

    Advertisement(const Advertisement&) = delete;
    Advertisement& operator=(const Advertisement&) = delete;
    ~Advertisement() override {
        // Withdraw before the connection goes, rather than leave it to the
        // daemon noticing a vanished client.
        thread_.reset();
    }

    void start() {
        thread_.emplace();
        // Published again whenever the daemon returns after going away.
        thread_->connect(AVAHI_CLIENT_NO_FAIL, &Advertisement::onClientState, this);
        if (setupError_) throw ServiceDiscoveryError(*setupError_);
        thread_->run();
    }

private:
    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Advertisement*>(userdata);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->publish(client);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host's own name is being settled; publish again once it is.
                if (self->group_) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_CONNECTING:
            case AVAHI_CLIENT_FAILURE:
                // The daemon's records died with it; a new group is made when it returns.
                if (self->group_) {
                    avahi_entry_group_free(self->group_);
                    self->group_ = nullptr;
                }
                if (state == AVAHI_CLIENT_FAILURE && avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED &&
                    self->thread_)
                    self->thread_->reconnectSoon();
                break;
        }
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Advertisement*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another host holds the name on the network.
            self->takeAlternativeName();
            avahi_entry_group_reset(group);
            self->addService(group);
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->setupError_ =
                describe("service discovery cannot advertise", avahi_client_errno(avahi_entry_group_get_client(group)));
        }
    }

    void publish(AvahiClient* client) {
        if (!group_) {
            group_ = avahi_entry_group_new(client, &Advertisement::onGroupState, this);
            if (!group_) {
                setupError_ = describe("service discovery cannot advertise", avahi_client_errno(client));
                return;
            }
        }
        if (avahi_entry_group_is_empty(group_)) addService(group_);
    }

    void addService(AvahiEntryGroup* group) {
        // Each round takes a new name; the bound only guards against a
        // daemon that keeps refusing.
        for (int attempt = 0; attempt < 64; ++attempt) {
            int r = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr);
            if (r == AVAHI_ERR_COLLISION) {  // taken by another service on this host
                takeAlternativeName();
                continue;
            }
            if (r >= 0) r = avahi_entry_group_commit(group);
            if (r < 0) setupError_ = describe("service discovery cannot advertise \"" + name_ + "\"", r);
            return;
        }
        setupError_ = "service discovery cannot advertise \"" + name_ + "\": every alternative name is taken";
    }

    void takeAlternativeName() {
        char* next = avahi_alternative_service_name(name_.c_str());
        if (next) {
            name_ = next;
            avahi_free(next);
        }
    }

    std::string name_;
    std::string type_;
    std::uint16_t port_;
    AvahiEntryGroup* group_ = nullptr;  // freed with the client
    std::optional<std::string> setupError_;
    std::optional<ClientThread> thread_;
};

class Browse final : public ServiceHandle {
public:
    Browse(std::string type, ServiceDiscovery::BrowseHandler handler)
        : type_(std::move(type)), handler_(std::move(handler)) {}

    Browse(const Browse&) = delete;
    Browse& operator=(const Browse&) = delete;
    ~Browse() override {
        if (thread_) thread_->stop();
        failed_ = true;  // freeing the client reports nothing to a handler being destroyed
        thread_.reset();
    }

    void start() {
        thread_.emplace();
        thread_->connect(AvahiClientFlags(0), &Browse::onClientState, this);
        browser_ = avahi_service_browser_new(thread_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             nullptr, AvahiLookupFlags(0), &Browse::onBrowse, this);
        if (!browser_)
            throw ServiceDiscoveryError(
                describe("service discovery cannot browse", avahi_client_errno(thread_->client())));
        thread_->run();
    }

private:
    // One entry per service instance as seen on one interface and protocol.
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
    struct Entry {
        AvahiServiceResolver* resolver = nullptr;  // kept while the service lives, to follow its address
        std::optional<DiscoveredService> found;
    };

    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<Browse*>(userdata)->fail(describe("service discovery stopped", avahi_client_errno(client)));
    }

    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browse*>(userdata);
        AvahiClient* client = avahi_service_browser_get_client(browser);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{interface, protocol, name, type, domain};
                if (self->entries_.count(key)) return;
                auto* resolver = avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                                            AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                            &Browse::onResolve, self);
                if (resolver) self->entries_[key].resolver = resolver;
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto it = self->entries_.find(Key{interface, protocol, name, type, domain});
                if (it == self->entries_.end()) return;
                if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
                const bool wasListed = it->second.found.has_value();
                self->entries_.erase(it);
                if (wasListed) self->report();
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self->fail(describe("service discovery stopped browsing", avahi_client_errno(client)));
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                          AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browse*>(userdata);
        Entry* entry = nullptr;
        for (auto& [key, e] : self->entries_)
            if (e.resolver == resolver) entry = &e;
        if (!entry) return;
        if (event == AVAHI_RESOLVER_FOUND && address) {
            DiscoveredService service{name, type, domain, hostText(*address, interface), port};
            if (entry->found == service) return;
            entry->found = std::move(service);
        } else {
            // Could not be resolved in time: it stays unlisted until the
            // browser reports it anew.
            avahi_service_resolver_free(resolver);
            entry->resolver = nullptr;
            if (!entry->found) return;
            entry->found.reset();
        }
        self->report();
    }

    // The numeric address; an IPv6 link-local one carries its interface,
    // without which it cannot be connected to.
    static std::string hostText(const AvahiAddress& address, AvahiIfIndex interface) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, &address);
        std::string host = text;
        const auto* bytes = address.data.ipv6.address;
        if (address.proto == AVAHI_PROTO_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) {
            char ifname[IF_NAMESIZE] = {};
            if (interface >= 0 && if_indextoname(static_cast<unsigned>(interface), ifname)) {
                host.push_back('%');
                host.append(ifname);
            }
        }
        return host;
    }

    void report() {
        if (failed_ || !handler_.onResults) return;
        std::vector<DiscoveredService> list;
        for (const auto& [key, e] : entries_) {
            if (!e.found) continue;
            bool seen = false;
            for (const auto& s : list) seen = seen || s == *e.found;
            if (!seen) list.push_back(*e.found);
        }
        handler_.onResults(list);
    }

    void fail(const std::string& reason) {
        if (failed_) return;
        failed_ = true;
        if (handler_.onFailure) handler_.onFailure(reason);
    }

    std::string type_;
    ServiceDiscovery::BrowseHandler handler_;
    AvahiServiceBrowser* browser_ = nullptr;  // freed with the client, as are the resolvers
    std::map<Key, Entry> entries_;
    bool failed_ = false;
    std::optional<ClientThread> thread_;
};

}  // namespace

std::unique_ptr<ServiceHandle> AvahiServiceDiscovery::advertise(const std::string& name, const std::string& type,
                                                                std::uint16_t port) {
    auto handle = std::make_unique<Advertisement>(name, type, port);
    handle->start();
    return handle;
}

std::unique_ptr<ServiceHandle> AvahiServiceDiscovery::browse(const std::string& type, BrowseHandler handler) {
    auto handle = std::make_unique<Browse>(type, std::move(handler));
    handle->start();
    return handle;
}

bool AvahiServiceDiscovery::daemonAnswers(std::string* reason) {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) {
        if (reason) *reason = "cannot make an event loop";
        return false;
    }
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    const bool answers = client && avahi_client_get_state(client) != AVAHI_CLIENT_FAILURE;
    if (!answers && reason) *reason = avahi_strerror(client ? avahi_client_errno(client) : error);
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return answers;
}

}  // namespace tarnwick::platform
