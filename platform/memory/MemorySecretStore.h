#pragma once
// An in-memory secret store for tests: items in a map, and switches that make
// it behave like a missing or locked store. Not thread-safe.

#include <map>
#include <optional>
#include <utility>

#include "SecretStore.h"

namespace tarnwick {

class MemorySecretStore final : public SecretStore {
public:
    // When set, every call throws this kind.
    std::optional<SecretStoreError::Kind> failure;
    std::map<std::pair<std::string, std::string>, crypto::SecretBytes> items;
    int writes = 0;

    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        check();
        auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        check();
        ++writes;
        items[{service, account}] = crypto::SecretBytes(data);
    }
    void remove(const std::string& service, const std::string& account) override {
        check();
        items.erase({service, account});
    }
    std::vector<std::string> accounts(const std::string& service) override {
        check();
        std::vector<std::string> out;
        for (const auto& [key, bytes] : items)
            if (key.first == service) out.push_back(key.second);
        return out;
    }

private:
    void check() const {
        if (failure) throw SecretStoreError(*failure, "in-memory store");
    }
};

}  // namespace tarnwick
