#pragma once
// Starting the application when the user logs in.

#include <stdexcept>

namespace tarnwick {

class LoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItem() = default;
    virtual Status status() = 0;
    // Both throw std::runtime_error (or a subclass) with a readable message.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace tarnwick
