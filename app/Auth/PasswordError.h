#pragma once
// The password store's one error: the system's secure random source failed.

#include <exception>

namespace tarnwick {

class PasswordError : public std::exception {
public:
    enum class Kind { randomBytesFailed };

    explicit PasswordError(Kind kind = Kind::randomBytesFailed) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The user-facing description: "Couldn't generate secure random data."
    const char* what() const noexcept override;

    bool operator==(const PasswordError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace tarnwick
