// Who may run a handshake when: the rules of HandshakeAdmission on a clock
// of the test's own, and what the listener knows a remote address by. The
// same rules over real sockets, with honest phones beside hostile peers, are
// the scenes of the application's admission tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "Companion/CompanionListener.h"
#include "Companion/HandshakeAdmission.h"
#include "Companion/RefusalLines.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeAdmission::Clock;
using Record = HandshakeAdmission::Record;

struct TestClock {
    Clock::time_point now = Clock::time_point(1h);
    HandshakeAdmission::Rules rules(int perGroup = 0) {
        HandshakeAdmission::Rules rules;
        rules.perGroup = perGroup;
        rules.clock = [this] { return now; };
        return rules;
    }
};

// A session from `key`: only the paired phone can end a handshake so.
void prove(HandshakeAdmission& admission, const std::string& key, const HandshakeAdmission::Groups& groups = {}) {
    auto slot = admission.admit(key, {}, groups);
    ASSERT_TRUE(slot);
    slot->finish(true);
    ASSERT_EQ(admission.recordOf(key), Record::proven);
}

// A handshake from `key` that ended while waiting for its peer.
void stall(HandshakeAdmission& admission, const std::string& key) {
    auto slot = admission.admit(key);
    ASSERT_TRUE(slot);
    slot->finish(false);
    ASSERT_EQ(admission.recordOf(key), Record::stalled);
}

// `key` refused while every place is taken (by fresh handshakes of others).
void knock(HandshakeAdmission& admission, const std::string& key) {
    std::vector<std::shared_ptr<HandshakeAdmission::Slot>> crowd;
    for (int i = 0; i < admission.limit(); ++i) crowd.push_back(admission.admit("crowd " + std::to_string(i)));
    ASSERT_FALSE(admission.admit(key));
    ASSERT_EQ(admission.recordOf(key), Record::knocked);
    for (auto& slot : crowd) slot->firstFrameArrived();  // they end refused, not stalled
}

TEST(HandshakeAdmission, APeerStartsOverInItsOwnPlaceOnceButNotAgainAndAgain) {
    TestClock clock;
    HandshakeAdmission admission(2, clock.rules());
    auto first = admission.admit("10.0.0.1");
    ASSERT_TRUE(first);
    int ended = 0;
    first->onReplaced([&] { ++ended; });
    auto other = admission.admit("10.0.0.2");
    ASSERT_TRUE(other);
    other->firstFrameArrived();  // we work on what it sent

    clock.now += 1s;
    auto again = admission.admit("10.0.0.1");
    ASSERT_TRUE(again) << "full, but the same peer takes its own place";
    EXPECT_TRUE(first->replaced());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(admission.inFlight(), 2);
    EXPECT_EQ(admission.recordOf("10.0.0.1"), Record::clean) << "the phone starting over after its radio dropped";
    int endedLate = 0;
    first->onReplaced([&] { ++endedLate; });
    EXPECT_EQ(endedLate, 1) << "an end set after the replacement runs at once";
    first.reset();  // its threads are done

    // Again, without a session between: that is how a peer keeps its place
    // young.
    clock.now += 1s;
    auto third = admission.admit("10.0.0.1");
    ASSERT_TRUE(third);
    EXPECT_EQ(admission.recordOf("10.0.0.1"), Record::stalled);
    again.reset();
    // And so is starting over before an attempt could have stalled: its
    // young handshake keeps the place.
    clock.now += 999ms;
    EXPECT_FALSE(admission.admit("10.0.0.1"));
    EXPECT_FALSE(third->replaced());
    clock.now += 1ms;
    auto later = admission.admit("10.0.0.1");
    ASSERT_TRUE(later) << "once it could have stalled";
    third.reset();

    // Not while we work on its attempt (refusing it, say): that is no stall.
    auto otherAgain = admission.admit("10.0.0.2");
    ASSERT_TRUE(otherAgain);
    EXPECT_TRUE(other->replaced());
    EXPECT_EQ(admission.recordOf("10.0.0.2"), Record::clean);
    other.reset();

    // A handshake that ended gives its place back while its object lives
    // on (a session keeps its connection).
    otherAgain->finish(true);
    EXPECT_EQ(admission.inFlight(), 1);

    // A first start over before its attempt could stall is one already.
    HandshakeAdmission quick(2, clock.rules());
    auto one = quick.admit("10.0.0.5");
    auto two = quick.admit("10.0.0.5");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(quick.recordOf("10.0.0.5"), Record::stalled);

    // The phone starts over as often as it likes.
    auto phone = admission.admit("10.0.0.2");
    ASSERT_TRUE(phone);
    auto phoneAgain = admission.admit("10.0.0.2");
    ASSERT_TRUE(phoneAgain);
    EXPECT_TRUE(phone->replaced());
    EXPECT_EQ(admission.recordOf("10.0.0.2"), Record::proven);
}

TEST(HandshakeAdmission, WhenFullANewcomerTakesThePlaceOfOneRankedBelowItOrOfItsOwnRankThatStalled) {
    using enum HandshakeAdmission::Record;
    const struct Case {
        const char* what;
        Record holder;
        bool waiting;  // the holder waits for its peer (else we work on what it sent)
        Clock::duration waited;
        Record newcomer;
        bool admitted;
    } cases[] = {
        {"the phone takes a stranger's place at any stage", clean, false, 0ms, proven, true},
        {"and a stalled peer's", stalled, true, 0ms, proven, true},
        {"not the place of its own other address before that stalled", proven, true, 999ms, proven, false},
        {"but after", proven, true, 1s, proven, true},
        {"a clean newcomer takes a knocked peer's place at any stage", knocked, false, 0ms, clean, true},
        {"not a clean one's before that stalled", clean, true, 999ms, clean, false},
        {"but after", clean, true, 1s, clean, true},
        {"nor the place of one we work on, however old", clean, false, 5s, clean, false},
        {"nor the phone's, however long it waits", proven, true, 5s, clean, false},
        {"a knocked newcomer takes a stalled peer's place at once", stalled, true, 0ms, knocked, true},
        {"and a knocked peer's once that stalled", knocked, true, 1s, knocked, true},
        {"never a clean one's", clean, true, 5s, knocked, false},
        {"a stalled newcomer takes another stalled peer's place after the grace", stalled, true, 300ms, stalled, true},
        {"not before", stalled, true, 299ms, stalled, false},
        {"never a knocked one's", knocked, true, 5s, stalled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        HandshakeAdmission admission(1, clock.rules());
        const auto give = [&](const std::string& key, Record record) {
            if (record == proven) prove(admission, key);
            if (record == knocked) knock(admission, key);
            if (record == stalled) stall(admission, key);
        };
        give("holder", c.holder);
        give("newcomer", c.newcomer);
        auto holder = admission.admit("holder");
        ASSERT_TRUE(holder);
        if (!c.waiting) holder->firstFrameArrived();
        clock.now += c.waited;

        auto newcomer = admission.admit("newcomer");
        EXPECT_EQ(newcomer != nullptr, c.admitted);
        EXPECT_EQ(holder->replaced(), c.admitted);
        EXPECT_EQ(admission.inFlight(), 1);
        // Displaced while it waited for its peer: it stalled. Refused while
        // every place was taken: it knocked. The phone keeps its record.
        EXPECT_EQ(admission.recordOf("holder"), c.admitted && c.waiting && c.holder != proven ? stalled : c.holder);
        EXPECT_EQ(admission.recordOf("newcomer"),
                  !c.admitted && c.newcomer != proven ? std::min(c.newcomer, knocked) : c.newcomer);
    }
}

TEST(HandshakeAdmission, AnIpv6PrefixHoldsAtMostHalfThePlacesAndALinkAllButOneThePhoneAside) {
    TestClock clock;
    HandshakeAdmission admission(4, clock.rules());
    EXPECT_EQ(admission.perGroup(), 2);
    EXPECT_EQ(admission.perLink(), 3);
    const HandshakeAdmission::Groups home{"2001:db8:1:2::/64%2", "ipv6%2"};
    const HandshakeAdmission::Groups other{"2001:db8:1:3::/64%2", "ipv6%2"};
    const HandshakeAdmission::Groups linkLocal{"fe80::/64%2", "ipv6%2"};
    prove(admission, "2001:db8:1:2::10", home);

    auto a = admission.admit("2001:db8:1:3::a", {}, other);
    auto e = admission.admit("2001:db8:1:3::e", {}, other);
    ASSERT_TRUE(a && e);
    EXPECT_FALSE(admission.admit("2001:db8:1:3::b", {}, other)) << "a third of one prefix, with places free";
    EXPECT_EQ(admission.recordOf("2001:db8:1:3::b"), Record::knocked);
    clock.now += 1s;
    auto c = admission.admit("2001:db8:1:3::c", {}, other);
    ASSERT_TRUE(c) << "in its prefix's places: in place of one that stalled";
    EXPECT_TRUE(a->replaced());
    EXPECT_FALSE(e->replaced());

    auto l = admission.admit("fe80::1%wlan0", {}, linkLocal);
    ASSERT_TRUE(l) << "another prefix of the link: the link's third place";
    for (const auto& slot : {c, e, l}) slot->firstFrameArrived();  // we work on what they sent
    EXPECT_FALSE(admission.admit("fe80::2%wlan0", {}, linkLocal)) << "the link holds all places but one";
    auto phone = admission.admit("2001:db8:1:2::10", {}, home);
    ASSERT_TRUE(phone) << "the phone's place is not its link's";
    EXPECT_EQ(admission.inFlight(), 4);
    phone->finish(true);
    auto v4 = admission.admit("192.168.1.5");
    ASSERT_TRUE(v4) << "the place the link leaves";
    EXPECT_EQ(admission.inFlight(), 4);

    // A newcomer of a prefix that holds none of a link's places is bound by
    // the limit alone: two groups at the link's cap leave it the last place.
    // A second of its prefix takes the place of one of its link that
    // stalled, of any prefix.
    const HandshakeAdmission::Groups third{"2001:db8:1:4::/64%2", "ipv6%2"};
    v4->finish(false);
    auto first = admission.admit("2001:db8:1:4::77", {}, third);
    ASSERT_TRUE(first) << "its prefix holds none of the link's places";
    first->firstFrameArrived();
    EXPECT_EQ(admission.inFlight(), 4);
    EXPECT_FALSE(admission.admit("2001:db8:1:4::78", {}, third)) << "none stalled";
    l->waitingForPeer(true);
    clock.now += 1s;
    auto fresh = admission.admit("2001:db8:1:4::79", {}, third);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(l->replaced());

    // The phone at a new address of the prefix it had its session from
    // outranks those of fresh addresses elsewhere, at any stage of theirs.
    EXPECT_EQ(admission.recordOf("2001:db8:1:2::80", home), Record::inPhonesPrefix);
    EXPECT_EQ(admission.recordOf("2001:db8:1:4::80", third), Record::clean);
    auto moved = admission.admit("2001:db8:1:2::80", {}, home);
    ASSERT_TRUE(moved) << "four places taken by fresh addresses of other prefixes";
    EXPECT_EQ(admission.inFlight(), 4);

    // The interface unknown: the prefix alone bounds.
    HandshakeAdmission unlinked(4, clock.rules());
    const HandshakeAdmission::Groups bare{"2001:db8:1:3::/64", ""};
    EXPECT_TRUE(unlinked.admit("2001:db8:1:3::1", {}, bare) && unlinked.admit("2001:db8:1:3::2", {}, bare));

    // IPv4 addresses are no group: each is only itself.
    HandshakeAdmission ungrouped(4, clock.rules());
    std::vector<std::shared_ptr<HandshakeAdmission::Slot>> held;
    for (const char* key : {"192.168.1.5", "192.168.1.6", "192.168.1.7", "192.168.1.8"}) {
        held.push_back(ungrouped.admit(key));
        EXPECT_TRUE(held.back()) << key;
    }
}

TEST(HandshakeAdmission, ASessionProvesItsKeyAndOnlyWaitingEndsMarkOne) {
    TestClock clock;
    HandshakeAdmission admission(4, clock.rules());
    auto timedOut = admission.admit("a");
    timedOut->firstFrameArrived();
    timedOut->waitingForPeer(true);
    timedOut.reset();
    EXPECT_EQ(admission.recordOf("a"), Record::stalled) << "ran out of time waiting for its peer";
    auto failed = admission.admit("b");
    failed->firstFrameArrived();
    failed->finish(false);
    EXPECT_EQ(admission.recordOf("b"), Record::clean) << "ended while we worked on what it sent: no stall";
    clock.now += 1s;
    auto session = admission.admit("a");
    session->finish(true);
    EXPECT_EQ(admission.recordOf("a"), Record::proven);
    EXPECT_EQ(admission.inFlight(), 0);

    // A crowd cycling through more addresses than an IPv4 /24 forgets
    // neither its own marks nor the phone.
    stall(admission, "peer 0");
    for (int i = 1; i < 600; ++i) stall(admission, "peer " + std::to_string(i));
    EXPECT_EQ(admission.recordOf("peer 0"), Record::stalled);
    for (int i = 600; i < 6000; ++i) stall(admission, "peer " + std::to_string(i));
    EXPECT_EQ(admission.recordOf("a"), Record::proven);
}

TEST(HandshakeAdmission, APeerRefusedForWhatItSentIsHeldLongerEachTimeAndThePhoneNever) {
    using enum HandshakeAdmission::Claim;
    TestClock clock;
    HandshakeAdmission admission(4, clock.rules());
    prove(admission, "phone");
    const auto refuse = [&](const std::string& key, HandshakeAdmission::Claim claim = someoneElse,
                            const HandshakeAdmission::Groups& groups = {}) {
        auto slot = admission.admit(key, {}, groups, claim);
        ASSERT_TRUE(slot);
        slot->firstFrameArrived();
        slot->reject();
    };
    EXPECT_FALSE(admission.heldUntil("a", {}, someoneElse));
    EXPECT_FALSE(admission.needsClaim("a", {}));
    for (const Clock::duration hold : {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms}) {
        refuse("a");
        EXPECT_EQ(admission.recordOf("a"), Record::stalled);
        EXPECT_TRUE(admission.needsClaim("a", {}));
        EXPECT_EQ(admission.heldUntil("a", {}, someoneElse), clock.now + hold);
        EXPECT_FALSE(admission.heldUntil("b", {}, someoneElse)) << "only its own address";
        EXPECT_FALSE(admission.heldUntil("a", {}, pairedPhone)) << "not one naming the phone behind a stranger";
        clock.now += hold - 1ms;
        EXPECT_TRUE(admission.heldUntil("a", {}, someoneElse));
        clock.now += 1ms;
        EXPECT_FALSE(admission.heldUntil("a", {}, someoneElse));
    }
    EXPECT_EQ(admission.inFlight(), 0);

    // One handshake at a time from a held address: the next waits for the
    // running one, whose claim is its own or not yet known.
    for (const HandshakeAdmission::Claim running : {someoneElse, unknown}) {
        auto slot = admission.admit("a", {}, {}, running);
        ASSERT_TRUE(slot);
        EXPECT_GT(admission.heldUntil("a", {}, someoneElse).value_or(clock.now), clock.now);
        EXPECT_FALSE(admission.heldUntil("a", {}, pairedPhone));
        slot->finish(false);
        EXPECT_FALSE(admission.heldUntil("a", {}, someoneElse));
    }
    // Nor does a stranger take over the running handshake of one naming the
    // phone from the same address: it is another peer.
    auto named = admission.admit("a", {}, {}, pairedPhone);
    ASSERT_TRUE(named);
    named->firstFrameArrived();
    named->waitingForPeer(true);
    clock.now += 5s;
    auto stranger = admission.admit("a", {}, {}, someoneElse);
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(named->replaced());
    named->finish(false);
    stranger->finish(false);

    // One that named the phone and was refused (a peer replaying its hello
    // fails as the phone could) holds its address for nobody naming it.
    for (int i = 0; i < 3; ++i) refuse("a", pairedPhone);
    EXPECT_EQ(admission.heldUntil("a", {}, pairedPhone), std::nullopt);
    EXPECT_EQ(admission.heldUntil("a", {}, someoneElse), std::nullopt);
    {
        auto turn = admission.admit("a", {}, {}, pairedPhone);
        ASSERT_TRUE(turn);
        EXPECT_EQ(admission.heldUntil("a", {}, pairedPhone), std::nullopt) << "nor waits for it";
    }

    refuse("phone");
    EXPECT_FALSE(admission.heldUntil("phone", {}, someoneElse));
    EXPECT_FALSE(admission.needsClaim("phone", {}));
    EXPECT_EQ(admission.recordOf("phone"), Record::proven);

    // A session ends the count: its next refusal is held for the first hold.
    auto session = admission.admit("a");
    session->finish(true);
    admission.forgetProven();
    refuse("a");
    EXPECT_EQ(admission.heldUntil("a", {}, someoneElse), clock.now + 250ms);

    // A crowd taking a fresh address for every connection is held by its
    // prefix and its link; the count of a group starts again once its hold
    // has been over for the longest hold.
    const HandshakeAdmission::Groups other{"2001:db8:1:3::/64%2", "ipv6%2"};
    const HandshakeAdmission::Groups home{"2001:db8:1:2::/64%2", "ipv6%2"};
    int fresh = 0;
    const auto freshKey = [&] { return "2001:db8:1:3::" + std::to_string(++fresh); };
    for (const Clock::duration hold : {250ms, 500ms, 1000ms}) {
        refuse(freshKey(), someoneElse, other);
        EXPECT_TRUE(admission.needsClaim(freshKey(), home)) << "on its link";
        EXPECT_EQ(admission.heldUntil(freshKey(), other, someoneElse), clock.now + hold);
        EXPECT_EQ(admission.heldUntil("2001:db8:1:2::9", home, someoneElse), clock.now + hold) << "its link";
        EXPECT_FALSE(admission.heldUntil("2001:db8:1:2::9", home, pairedPhone)) << "only for a stranger's claim";
        clock.now += hold;
        EXPECT_FALSE(admission.heldUntil(freshKey(), other, someoneElse));
    }
    auto running = admission.admit(freshKey(), {}, other, someoneElse);
    ASSERT_TRUE(running);
    EXPECT_TRUE(admission.heldUntil("2001:db8:1:2::9", home, someoneElse)) << "one at a time on a held link";
    running->finish(false);
    clock.now += 4s - 1ms;
    EXPECT_TRUE(admission.needsClaim(freshKey(), other));
    clock.now += 1ms;
    EXPECT_FALSE(admission.needsClaim(freshKey(), other));
    refuse(freshKey(), someoneElse, other);
    EXPECT_EQ(admission.heldUntil(freshKey(), other, someoneElse), clock.now + 250ms);
}

TEST(HandshakeAdmission, ThoseNamingThePhoneFromOneAddressRunSideBySideAndGiveWayOnlyOnceUnanswered) {
    using enum HandshakeAdmission::Claim;
    // Behind one NAT with the phone, and at the phone's own proven address.
    for (const char* key : {"192.168.1.5", "phone"}) {
        SCOPED_TRACE(key);
        TestClock clock;
        HandshakeAdmission admission(2, clock.rules());
        if (std::string(key) == "phone") prove(admission, key);
        const auto named = [&] { return admission.admit(key, {}, {}, pairedPhone); };
        auto slow = admission.admit(key);  // its first frame not in yet: the phone on a slow link
        ASSERT_TRUE(slow);
        std::vector<std::shared_ptr<HandshakeAdmission::Slot>> unanswered;
        for (int i = 0; i < 3; ++i) {
            auto replay = named();
            ASSERT_TRUE(replay) << "in a free place, or beside those waiting for their peer's answer";
            replay->firstFrameArrived();
            replay->waitingForPeer(true);  // answered; no reply comes
            unanswered.push_back(replay);
            clock.now += 10ms;
        }
        EXPECT_EQ(admission.inFlight(), 4);
        EXPECT_FALSE(admission.admit("192.168.1.99", {}, {}, pairedPhone))
            << "no place beside them for another address";
        EXPECT_FALSE(slow->replaced());

        clock.now += 119ms;
        EXPECT_FALSE(named()) << "none has gone unanswered for a round trip";
        clock.now += 1ms;
        auto next = named();
        ASSERT_TRUE(next);
        EXPECT_TRUE(unanswered[0]->replaced()) << "the one unanswered longest";
        EXPECT_FALSE(unanswered[1]->replaced());
        EXPECT_FALSE(slow->replaced()) << "its first frame may still come";
        next->firstFrameArrived();  // we work on it
        unanswered[0].reset();      // its threads are done
        clock.now += 20ms;
        std::vector<std::shared_ptr<HandshakeAdmission::Slot>> working;
        for (int i = 1; i < 3; ++i) {
            working.push_back(named());
            ASSERT_TRUE(working.back());
            EXPECT_TRUE(unanswered[i]->replaced());
            unanswered[i].reset();
            working.back()->firstFrameArrived();
        }

        // The slow one keeps its place as long as a silent one of its
        // address's record would (a peer starting over again and again has
        // stalled).
        const Clock::duration patience = admission.recordOf(key) == Record::stalled ? 300ms : 1000ms;
        EXPECT_EQ(patience, std::string(key) == "phone" ? 1000ms : 300ms);
        clock.now = slow->admittedAt() + patience - 1ms;
        EXPECT_FALSE(named()) << "none waits for an answer, and the slow one not yet for long";
        clock.now += 1ms;
        auto later = named();
        ASSERT_TRUE(later);
        EXPECT_TRUE(slow->replaced());
        EXPECT_FALSE(next->replaced());
        EXPECT_EQ(admission.inFlight(), 4);
    }
}

TEST(HandshakeAdmission, APrefixFailingToNameThePhoneFromTwoAddressesIsHeldForThatClaimButNeverThePhonesOwn) {
    using enum HandshakeAdmission::Claim;
    TestClock clock;
    HandshakeAdmission admission(4, clock.rules());
    const HandshakeAdmission::Groups home{"2001:db8:1:2::/64%2", "ipv6%2"};
    const HandshakeAdmission::Groups other{"2001:db8:1:3::/64%2", "ipv6%2"};
    prove(admission, "2001:db8:1:2::10", home);
    // Refused for what it sent, or stalled waiting for its peer's answer.
    const auto fail = [&](const std::string& key, const HandshakeAdmission::Groups& groups, bool refused) {
        auto slot = admission.admit(key, {}, groups, pairedPhone);
        ASSERT_TRUE(slot);
        slot->firstFrameArrived();
        if (refused) {
            slot->reject();
            return;
        }
        slot->waitingForPeer(true);
        slot->finish(false);
    };

    // One address, again and again: it may be the phone's neighbour.
    fail("2001:db8:1:3::66", other, true);
    fail("2001:db8:1:3::66", other, false);
    EXPECT_FALSE(admission.needsClaim("2001:db8:1:3::7", other));
    EXPECT_FALSE(admission.heldUntil("2001:db8:1:3::7", other, pairedPhone));

    // A second address: a crowd, held as a stranger's crowd is, for that
    // claim only.
    fail("2001:db8:1:3::67", other, false);
    EXPECT_TRUE(admission.needsClaim("2001:db8:1:3::7", other));
    EXPECT_EQ(admission.heldUntil("2001:db8:1:3::7", other, pairedPhone), clock.now + 250ms);
    EXPECT_FALSE(admission.heldUntil("2001:db8:1:3::7", other, someoneElse));
    fail("2001:db8:1:3::68", other, true);
    EXPECT_EQ(admission.heldUntil("2001:db8:1:3::7", other, pairedPhone), clock.now + 500ms);
    clock.now += 500ms;
    auto turn = admission.admit("2001:db8:1:3::69", {}, other, pairedPhone);
    ASSERT_TRUE(turn);
    EXPECT_TRUE(admission.heldUntil("2001:db8:1:3::7", other, pairedPhone)) << "one at a time";

    // Never its link, nor the prefix the phone had its session from.
    EXPECT_FALSE(admission.heldUntil("2001:db8:1:2::11", home, pairedPhone));
    fail("2001:db8:1:2::66", home, true);
    fail("2001:db8:1:2::67", home, false);
    EXPECT_FALSE(admission.needsClaim("2001:db8:1:2::11", home));
    EXPECT_FALSE(admission.heldUntil("2001:db8:1:2::11", home, pairedPhone));
}

TEST(HandshakeAdmission, ProvenKeysGivenFromElsewhereRankAsTheirSessionsWouldAndGoAllAtOnce) {
    TestClock clock;
    HandshakeAdmission admission(4, clock.rules());
    stall(admission, "fe80::10%wlan0");
    std::vector<std::string> kept = {"fe80::10%wlan0", "192.168.1.20"};
    admission.prove(kept);
    for (const auto& key : kept) EXPECT_EQ(admission.recordOf(key), Record::proven) << key;

    // Bounded: the least recently proven go first.
    for (std::size_t i = 0; i + 1 < HandshakeAdmission::kProvenKeys; ++i) prove(admission, "10.0.0." + std::to_string(i));
    EXPECT_EQ(admission.recordOf("fe80::10%wlan0"), Record::clean);
    EXPECT_EQ(admission.recordOf("192.168.1.20"), Record::proven);

    admission.forgetProven();
    EXPECT_EQ(admission.recordOf("192.168.1.20"), Record::clean);
    EXPECT_EQ(admission.recordOf("10.0.0.0"), Record::clean);
}

TEST(HandshakeAdmission, WhileReplacedHandshakesAreEndingOnlyOneThatOutranksItsPlaceReplaces) {
    TestClock clock;
    HandshakeAdmission admission(2, clock.rules());
    for (const char* phone : {"phone 1", "phone 2", "phone 3"}) prove(admission, phone);
    auto a = admission.admit("a");
    auto b = admission.admit("b");
    a->firstFrameArrived();
    b->firstFrameArrived();
    clock.now += 1s;
    // Both start over; the handshakes they replaced are still ending (their
    // objects live).
    auto a2 = admission.admit("a");
    auto b2 = admission.admit("b");
    ASSERT_TRUE(a2 && b2);
    clock.now += 1s;
    EXPECT_FALSE(admission.admit("c")) << "no peer of the same rank in place of a stalled one while two are ending";
    EXPECT_FALSE(admission.admit("a")) << "no starting over either";
    auto phone1 = admission.admit("phone 1");
    auto phone2 = admission.admit("phone 2");
    ASSERT_TRUE(phone1 && phone2) << "the phone outranks them";
    EXPECT_TRUE(a2->replaced() && b2->replaced());
    phone1->finish(true);
    auto d = admission.admit("d");
    ASSERT_TRUE(d) << "a free place needs no replacing";
    EXPECT_FALSE(admission.admit("phone 3")) << "never beyond twice the limit ending";
    a.reset();
    EXPECT_TRUE(admission.admit("phone 3")) << "one ended";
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
        {address(AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"), lo, "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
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
