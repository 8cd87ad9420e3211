#pragma once
// The secret store of a Linux desktop session: the freedesktop Secret Service
// (gnome-keyring, KWallet's bridge, ...) reached through libsecret. Items go
// to the default collection; a locked collection is asked to unlock (the
// service may prompt the user) and a refusal is reported as `locked`.
//
// The service is looked up on the session bus of the process's environment at
// every call, so one that appears or goes away later is seen at the next
// call; the bus going away does not end the program. No GLib main loop is
// needed for the calls; a watch runs one on a thread of its own.

#include <mutex>
#include <set>

#include "SecretStore.h"

namespace tarnwick {

class LibsecretStore final : public SecretStore {
public:
    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override;
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override;
    void remove(const std::string& service, const std::string& account) override;
    std::vector<std::string> accounts(const std::string& service) override;
    // The service's owner on the session bus, and its collections' changes.
    std::unique_ptr<Watch> watch(std::function<void()> changed) override;
    void cancelCalls() override;

    // The cancellables of the calls running now (shared with their threads).
    struct Calls {
        std::mutex mutex;
        std::set<void*> running;  // GCancellable
    };

private:
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace tarnwick
