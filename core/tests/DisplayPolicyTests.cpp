#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DisplayTopology.h"
#include "UnlockDisplayPolicy.h"

using namespace tarnwick;

TEST(DisplayTopology, SplitsIntoAddedRemovedAndRetained) {
    struct Case {
        const char* what;
        DisplayIdSet existing, current;
        DisplayTopologyDelta expected;
    };
    const Case cases[] = {
        {"one swapped for another", {1, 2}, {2, 3}, {{3}, {1}, {2}}},
        {"nothing on either side", {}, {}, {}},
        {"first displays while none were covered", {}, {5, 6}, {{5, 6}, {}, {}}},
        {"every display gone", {5, 6}, {}, {{}, {5, 6}, {}}},
        {"unchanged", {7, 8}, {7, 8}, {{}, {}, {7, 8}}},
        {"identifiers across the whole range",
         {0, 0xFFFFFFFFu},
         {0xFFFFFFFFu, 0x80000000u},
         {{0x80000000u}, {0}, {0xFFFFFFFFu}}},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayTopology::delta(c.existing, c.current), c.expected) << c.what;
}

TEST(UnlockDisplayPolicy, ChoosesByNameThenPointerThenMainThenFirst) {
    using Candidates = std::vector<UnlockDisplayCandidate<DisplayId>>;
    const Candidates two{{1, "Built-in Display"}, {2, "Studio"}};
    struct Case {
        const char* what;
        Candidates among;
        std::optional<std::string> preferredName;
        std::optional<DisplayId> pointer, main;
        std::optional<DisplayId> expected;
    };
    const Case cases[] = {
        {"no candidates", {}, "Studio", 1, 1, std::nullopt},
        {"preferred name wins over the pointer", two, "Studio", 1, 1, 2},
        {"name match is exact in letter case", two, "studio", 1, 2, 1},
        {"name match is exact in every character", two, "Studio ", std::nullopt, 2, 2},
        {"first of several same-named displays", {{1, "A"}, {2, "Dup"}, {3, "Dup"}}, "Dup", 1, 1, 2},
        {"pointer display without a preferred name", two, std::nullopt, 2, 1, 2},
        {"pointer not among candidates falls to main", two, std::nullopt, 9, 2, 2},
        {"pointer and main unknown fall to the first", two, "Nowhere", 9, 9, 1},
        {"nothing known gives the first", two, std::nullopt, std::nullopt, std::nullopt, 1},
        {"main display when the pointer is on no display", two, std::nullopt, std::nullopt, 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnlockDisplayPolicy::choose(c.among, c.preferredName, c.pointer, c.main), c.expected) << c.what;
    }
}

TEST(UnlockDisplayPolicy, WorksWithAnyComparableIdentity) {
    // The lock windows identify candidates by their own identity, not by a display number.
    int left = 0, right = 0;
    const std::vector<UnlockDisplayCandidate<const int*>> among{{&left, "Left"}, {&right, "Right"}};
    EXPECT_EQ(UnlockDisplayPolicy::choose(among, std::nullopt, &right, std::nullopt), &right);
    EXPECT_EQ(UnlockDisplayPolicy::choose(among, "Left", &right, nullptr), &left);
}
