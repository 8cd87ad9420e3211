#include <gtest/gtest.h>

#include "InstanceLock.h"
#include "ChildProcesses.h"
#include "TempFolder.h"

namespace tarnwick {
namespace {

TEST(InstanceLock, ASecondHolderIsRefusedUntilTheFirstEnds) {
    test::TempFolder tmp;
    auto file = tmp.path() / "tarnwick.lock";
    auto first = InstanceLock::acquire(file);
    ASSERT_EQ(first.outcome, InstanceLock::Outcome::acquired);
    EXPECT_EQ(InstanceLock::acquire(file).outcome, InstanceLock::Outcome::heldElsewhere);
    first.lock.reset();
    EXPECT_EQ(InstanceLock::acquire(file).outcome, InstanceLock::Outcome::acquired);
}

TEST(InstanceLock, AnUnusableFolderFails) {
    auto a = InstanceLock::acquire("/nonexistent-folder-for-tarnwick/tarnwick.lock");
    EXPECT_EQ(a.outcome, InstanceLock::Outcome::failed);
    EXPECT_FALSE(a.error.empty());
}

}  // namespace
}  // namespace tarnwick
