// How many newcomers a second admission lets in when it bounds strangers'
// pace: a table of scenes on a clock of the test's own, each newcomer's
// handshake over at once, so that only the pace keeps anyone out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Companion/HandshakeAdmission.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeAdmission::Clock;

TEST(HandshakeAdmissionPace, OnlySoManyNewcomersASecondAndAGroupOnlyItsShare) {
    // `count` newcomers of one group, `after` the previous step, each
    // admitted or not.
    struct Step {
        Clock::duration after;
        int count;
        const char* prefix;
        const char* link;
        bool admitted;
    };
    const char* X = "2001:db8:1:2::/64%2";
    const char* Y = "2001:db8:1:3::/64%2";
    const char* Z = "2001:db8:1:4::/64%2";
    const char* L = "ipv6%2";
    // 4 places, 8 newcomers a second: a prefix's share is 4 of them, a link's 6.
    const struct Scene {
        const char* what;
        int perSecond;
        std::vector<Step> steps;
    } scenes[] = {
        {"a second's newcomers get in; the next is refused, though every place is free again",
         8,
         {{0ms, 8, "", "", true}, {0ms, 1, "", "", false}, {999ms, 1, "", "", false}}},
        {"a newcomer's share comes back a second after it was admitted",
         8,
         {{0ms, 4, "", "", true}, {500ms, 4, "", "", true}, {499ms, 1, "", "", false}, {1ms, 4, "", "", true},
          {0ms, 1, "", "", false}}},
        {"a refused newcomer takes nothing of the pace",
         8,
         {{0ms, 8, "", "", true}, {500ms, 50, "", "", false}, {500ms, 8, "", "", true}}},
        {"a prefix takes its share, and another of its link still gets in",
         8,
         {{0ms, 4, X, L, true}, {0ms, 1, X, L, false}, {0ms, 2, Y, L, true}, {0ms, 1, Y, L, false},
          {0ms, 1, X, L, false}, {0ms, 2, "", "", true}}},
        {"a prefix new to a link at its share is bound by the pace alone",
         8,
         {{0ms, 4, X, L, true}, {0ms, 2, Y, L, true}, {0ms, 1, Z, L, true}, {0ms, 1, Z, L, false}}},
        {"without a pace, every newcomer gets a place",
         0,
         {{0ms, 100, X, L, true}}},
    };
    for (const Scene& scene : scenes) {
        Clock::time_point now = Clock::time_point(1h);
        HandshakeAdmission::Rules rules;
        rules.places = 4;
        rules.perGroup = 2;
        rules.perLink = 3;
        rules.perSecond = scene.perSecond;
        rules.clock = [&now] { return now; };
        HandshakeAdmission admission(rules);
        int n = 0;
        for (std::size_t s = 0; s < scene.steps.size(); ++s) {
            const Step& step = scene.steps[s];
            now += step.after;
            for (int i = 0; i < step.count; ++i) {
                // Each from an address of its own: no refusal holds another.
                const auto slot = admission.admit("2001:db8::" + std::to_string(++n), {}, {step.prefix, step.link});
                EXPECT_EQ(slot != nullptr, step.admitted) << scene.what << ", step " << s << ", newcomer " << i;
                if (slot) slot->finish();
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick
