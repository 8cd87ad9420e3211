#pragma once
// The CompanionError a piece of code throws, for tests of the refusals.

#include <gtest/gtest.h>

#include "Companion/CompanionError.h"

namespace tarnwick::test {

// The CompanionError that f throws; a test failure when it throws none.
template <class F>
CompanionError caught(F&& f) {
    try {
        f();
    } catch (const CompanionError& e) {
        return e;
    }
    ADD_FAILURE() << "no CompanionError thrown";
    return CompanionError::randomFailed();
}

}  // namespace tarnwick::test
