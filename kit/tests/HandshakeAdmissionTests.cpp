// Who may hold a place for a handshake when: the one decision of
// HandshakeAdmission as a table of scenes, its slots and the holds of
// strangers on a clock of the test's own, and what the listener knows a
// remote address by. The same rules over real sockets, with honest phones
// beside hostile peers, are the scenes of the application's admission tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionListener.h"
#include "Companion/HandshakeAdmission.h"
#include "Companion/RefusalLines.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeAdmission::Clock;
using Verdict = HandshakeAdmission::Verdict;
using Kind = HandshakeAdmission::Verdict::Kind;

struct TestClock {
    Clock::time_point now = Clock::time_point(1h);
    HandshakeAdmission::Rules rules(int places) {
        HandshakeAdmission::Rules rules;
        rules.places = places;
        rules.clock = [this] { return now; };
        return rules;
    }
};

TEST(HandshakeAdmission, OneDecisionTellsWhoTakesAPlaceWhoseTurnIsOverAndWhoIsRefused) {
    // A place: its groups, and how long its holder has waited for its peer
    // (none: we work on what it sent).
    struct P {
        const char* prefix;
        const char* link;
        std::optional<Clock::duration> waited;
    };
    const std::optional<Clock::duration> working;
    const char* X = "2001:db8:1:2::/64%2";
    const char* Y = "2001:db8:1:3::/64%2";
    const char* W = "fe80::/64%2";
    const char* V = "2001:db8:1:4::/64%2";
    const char* L = "ipv6%2";
    const HandshakeAdmission::Bounds waiting{.places = 4};
    const HandshakeAdmission::Bounds strangers{.places = 4, .perGroup = 2, .perLink = 3};
    const struct Scene {
        const char* what;
        std::vector<P> places;
        HandshakeAdmission::Groups newcomer;
        HandshakeAdmission::Bounds bounds;
        Verdict verdict;
    } scenes[] = {
        {"a free place is taken, whoever holds the others",
         {{"", "", 0ms}, {"", "", working}},
         {},
         waiting,
         {Kind::take}},
        {"full of handshakes we work on: refused, however old they are",
         {{"", "", working}, {"", "", working}, {"", "", working}, {"", "", working}},
         {},
         waiting,
         {Kind::refuse}},
        {"full, and none has had its turn: the newcomer has not had its own either, and is refused",
         {{"", "", 499ms}, {"", "", 499ms}, {"", "", 10ms}, {"", "", working}},
         {},
         waiting,
         {Kind::refuse}},
        {"full: the one that has waited longest for its peer gives way, once its turn is over",
         {{"", "", 600ms}, {"", "", 900ms}, {"", "", 100ms}, {"", "", working}},
         {},
         waiting,
         {Kind::replace, 1}},
        {"its turn is over the moment it has lasted", {{"", "", 500ms}}, {}, {.places = 1}, {Kind::replace, 0}},
        {"while as many replaced handshakes are ending as there are places, nobody replaces",
         {{"", "", 900ms}},
         {},
         {.places = 1, .mayReplace = false},
         {Kind::refuse}},
        {"the waiting places know no groups: one prefix may hold them all",
         {{X, L, 0ms}, {X, L, 0ms}, {X, L, 0ms}},
         {X, L},
         waiting,
         {Kind::take}},
        {"a stranger of a prefix at its cap competes only with its own, free places or not",
         {{Y, L, 900ms}, {X, L, 100ms}, {X, L, 600ms}},
         {X, L},
         strangers,
         {Kind::replace, 2}},
        {"and is refused while none of its own has had its turn",
         {{Y, L, 900ms}, {X, L, 100ms}, {X, L, 200ms}},
         {X, L},
         strangers,
         {Kind::refuse}},
        {"one of a link at its cap, its prefix holding some of it, competes only with the link",
         {{"", "", 900ms}, {X, L, 600ms}, {Y, L, 100ms}, {W, L, 100ms}},
         {X, L},
         {.places = 5, .perGroup = 2, .perLink = 3},
         {Kind::replace, 1}},
        {"one of a prefix holding none of the link's places is bound by the places alone",
         {{"", "", 900ms}, {X, L, 600ms}, {Y, L, 100ms}, {W, L, 100ms}},
         {V, L},
         {.places = 5, .perGroup = 2, .perLink = 3},
         {Kind::take}},
        {"addresses without groups (IPv4) are bound by the places alone",
         {{"", "", 0ms}, {"", "", 0ms}, {"", "", 0ms}},
         {},
         strangers,
         {Kind::take}},
    };
    const Clock::time_point now(1h);
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        std::vector<HandshakeAdmission::Place> places;
        for (const P& p : scene.places)
            places.push_back({p.prefix, p.link, p.waited ? std::optional(now - *p.waited) : std::nullopt});
        EXPECT_EQ(HandshakeAdmission::decide(places, scene.newcomer, now, scene.bounds), scene.verdict);
    }
}

// The decision applied to the slots of handshakes as they run.
TEST(HandshakeAdmission, ANewcomerTakesThePlaceOfOneWhoseTurnIsOverAndItsEndRunsOnce) {
    TestClock clock;
    HandshakeAdmission admission(clock.rules(2));
    auto first = admission.admit("10.0.0.1");
    auto second = admission.admit("10.0.0.2");
    ASSERT_TRUE(first && second);
    int ended = 0;
    first->onReplaced([&] { ++ended; });
    second->firstFrameArrived();  // we work on what it sent

    // Its first frame came late in its turn; then we work on it, however
    // long, and our reply is out: its turn goes on where it was, never
    // starting again.
    clock.now += 400ms;
    first->firstFrameArrived();
    clock.now += 2s;
    first->waitingForPeer(true);
    clock.now += 99ms;
    EXPECT_FALSE(admission.admit("10.0.0.3")) << "its turn, every wait summed, is not over";
    clock.now += 1ms;
    auto third = admission.admit("10.0.0.3");
    ASSERT_TRUE(third);
    EXPECT_TRUE(first->replaced());
    EXPECT_FALSE(second->replaced()) << "nor is one we work on pushed out";
    EXPECT_EQ(ended, 1);
    int endedLate = 0;
    first->onReplaced([&] { ++endedLate; });
    EXPECT_EQ(endedLate, 1) << "an end set after the replacement runs at once";
    EXPECT_EQ(admission.inFlight(), 2);

    // While the one replaced is still ending on its threads, and as many as
    // there are places, nobody replaces; once it ended, a newcomer may.
    auto fourth = admission.admit("10.0.0.4");
    ASSERT_FALSE(fourth) << "the third has not had its turn";
    clock.now += 500ms;
    auto again = admission.admit("10.0.0.4");
    ASSERT_TRUE(again);
    EXPECT_TRUE(third->replaced());
    clock.now += 500ms;
    EXPECT_FALSE(admission.admit("10.0.0.5")) << "two replaced still ending";
    first.reset();
    auto fifth = admission.admit("10.0.0.5");
    EXPECT_TRUE(fifth) << "one of them ended";

    // A handshake that ended gives its place back while its object lives on
    // (a session keeps its connection).
    second->finish(true);
    EXPECT_EQ(admission.inFlight(), 1);
}

TEST(HandshakeAdmission, AStrangerRefusedForWhatItSentIsHeldLongerEachTimeOneHandshakeAtATime) {
    TestClock clock;
    HandshakeAdmission admission(clock.rules(4));
    const auto refuse = [&](const std::string& key) {
        auto slot = admission.admit(key);
        ASSERT_TRUE(slot);
        slot->firstFrameArrived();
        slot->reject();
    };
    EXPECT_FALSE(admission.heldUntil("a"));
    for (const Clock::duration hold : {250ms, 500ms, 1000ms, 2000ms, 3000ms, 3000ms}) {
        refuse("a");
        EXPECT_EQ(admission.heldUntil("a"), clock.now + hold);
        EXPECT_FALSE(admission.heldUntil("b")) << "only its own address";
        clock.now += hold - 1ms;
        EXPECT_TRUE(admission.heldUntil("a"));
        clock.now += 1ms;
        EXPECT_FALSE(admission.heldUntil("a"));
    }
    EXPECT_EQ(admission.inFlight(), 0);

    // One handshake at a time from a held address.
    {
        auto running = admission.admit("a");
        ASSERT_TRUE(running);
        EXPECT_EQ(admission.heldUntil("a"), clock.now + HandshakeAdmission::askAgain);
        running->finish();
        EXPECT_FALSE(admission.heldUntil("a"));
    }
    // A session (a pairing) ends the count: its next refusal is held for the
    // first hold.
    admission.admit("a")->finish(true);
    refuse("a");
    EXPECT_EQ(admission.heldUntil("a"), clock.now + 250ms);
}

TEST(RefusalLines, TheFirstRefusalsOfAnIntervalAreWrittenAndTheRestCountedOnceItIsOver) {
    RefusalLines lines(3, 10s);
    Clock::time_point now(1h);
    int written = 0;
    for (int i = 0; i < 500; ++i) {
        const RefusalLines::Verdict v = lines.refused(now + i * 10ms);  // 500 in 5 s, from anyone
        written += v.write;
        EXPECT_EQ(v.unwritten, 0u);
    }
    EXPECT_EQ(written, 3);
    EXPECT_EQ(lines.dueAt(), now + 10s);
    EXPECT_EQ(lines.unwrittenBy(now + 9999ms), 0u) << "the interval still runs";
    EXPECT_EQ(lines.unwrittenBy(now + 10s), 497u);
    EXPECT_EQ(lines.unwrittenBy(now + 10s), 0u) << "handed out once";
    EXPECT_FALSE(lines.dueAt());

    // The next interval starts with the next refusal; one that comes after
    // an interval with unwritten refusals hands their count over first.
    now += 1h;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines.refused(now).write, i < 3);
    const RefusalLines::Verdict late = lines.refused(now + 30s);
    EXPECT_TRUE(late.write);
    EXPECT_EQ(late.unwritten, 1u);
    EXPECT_FALSE(lines.dueAt()) << "nothing unwritten in the new one";
}

TEST(CompanionListener, APeerIsItsExactAddressAndAnIpv6AddressIsInItsPrefixAndTheLinkOfItsInterface) {
    const auto address = [](int family, const char* text, unsigned scope = 0) {
        sockaddr_storage a{};
        a.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) {
            EXPECT_EQ(::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr), 1);
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
            EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
            v6.sin6_scope_id = scope;
        }
        return a;
    };
    const unsigned lo = ::if_nametoindex("lo");
    const std::string overLo = "%" + std::to_string(lo);
    const struct {
        sockaddr_storage address;
        unsigned arrivedOn;
        const char* key;
        HandshakeAdmission::Groups groups;
    } cases[] = {
        {address(AF_INET, "192.168.1.20"), lo, "192.168.1.20", {}},
        {address(AF_INET6, "::ffff:192.168.1.20"), lo, "192.168.1.20", {}},
        // One host's global addresses of any prefix and its link-local ones
        // reach us over the same interface.
        {address(AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"),
         lo,
         "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
         {"2001:db8:1:2::/64" + overLo, "ipv6" + overLo}},
        {address(AF_INET6, "2001:db8:9:9::1"), lo, "2001:db8:9:9::1", {"2001:db8:9:9::/64" + overLo, "ipv6" + overLo}},
        {address(AF_INET6, "fe80::1:2:3:4", lo), lo, "fe80::1:2:3:4%lo", {"fe80::/64" + overLo, "ipv6" + overLo}},
        {address(AF_INET6, "fe80::1:2:3:4", lo), 0, "fe80::1:2:3:4%lo", {"fe80::/64" + overLo, "ipv6" + overLo}},
        {address(AF_INET6, "fe80::1:2:3:4", lo), lo + 1, "fe80::1:2:3:4%lo", {"fe80::/64" + overLo, "ipv6" + overLo}},
        // The interface unknown: its /64 alone.
        {address(AF_INET6, "2001:db8:1:2::1"), 0, "2001:db8:1:2::1", {"2001:db8:1:2::/64", ""}},
        {address(AF_INET6, "::1"), lo, "::1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " over " + std::to_string(c.arrivedOn));
        EXPECT_EQ(CompanionListener::admissionKey(c.address), c.key);
        const HandshakeAdmission::Groups groups = CompanionListener::admissionGroups(c.address, c.arrivedOn);
        EXPECT_EQ(groups.prefix, c.groups.prefix);
        EXPECT_EQ(groups.link, c.groups.link);
    }
}

}  // namespace
}  // namespace tarnwick
