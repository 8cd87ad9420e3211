#pragma once
// A login item in memory (tests).

#include "LoginItem.h"

namespace tarnwick {

class MemoryLoginItem final : public LoginItem {
public:
    Status current = Status::notRegistered;
    bool failNext = false;
    int registers = 0;
    int unregisters = 0;

    Status status() override { return current; }
    void registerItem() override {
        check();
        ++registers;
        current = Status::enabled;
    }
    void unregisterItem() override {
        check();
        ++unregisters;
        current = Status::notRegistered;
    }

private:
    void check() {
        if (failNext) {
            failNext = false;
            throw std::runtime_error("login item refused");
        }
    }
};

}  // namespace tarnwick
