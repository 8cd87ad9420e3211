#pragma once
// Which handshakes of one transport may run at once, so that no neighbour
// and no peer replaying the paired phone's hello (its id travels in clear)
// can keep the phone out, however many connections or addresses it uses.
//
// A peer is its key: one exact remote address (an IPv6 link-local address
// together with its interface), or one Bluetooth central. What admission
// knows of a key is its record, which ranks it, highest first:
// - proven: a handshake from it ended in a session. Only the paired phone
//   can do that. Remembered apart from the rest, so that a crowd of
//   strangers cannot push it out of memory.
// - in the phone's prefix: nothing known of the key, and its IPv6 /64 is
//   one a session came from. The phone at a new address of the network it
//   last used outranks a crowd of fresh addresses elsewhere.
// - clean: nothing known.
// - knocked: it was refused while every place was taken. A crowd cycling
//   through addresses knocks with each of them, so a phone on an address
//   never seen before outranks it; a phone that knocked once outranks
//   peers that stalled.
// - stalled: its handshake ended or was displaced while waiting for its
//   peer; or it started over a handshake that waited for it, either before
//   that could have stalled or for the second time without a session; or
//   its handshake was refused for what its peer sent.
// A session clears the record and proves the key. The proven keys may be
// given from elsewhere (the phone's addresses kept with its pairing), and
// forgotten all at once (the phone is).
//
// A connection's claim is who its first frame names: the paired phone, or
// anyone else. Refusals for what a peer sent are counted per claim, so a
// stranger behind the phone's own address (one NAT) or in its prefix never
// holds the phone back. A key refused for what its peer sent is held for that
// claim: its next handshake of it waits until `firstHold` after the refusal,
// twice as long after each further one without a session, at most
// `longestHold`; so is each group the key is in (see below), since a crowd
// taking a fresh address for every connection never comes back to a held
// key. A group's count starts again once its hold has been over for
// `longestHold`. While a held key or group has a handshake of that claim (or
// of no claim yet) running, the next waits for it to end, so that it never
// has more than one at a time: whoever admits keeps its newcomer waiting
// until then (heldUntil()), and such a crowd costs a few handshakes per key
// and per group, however fast it connects, and still hears the truth.
// The paired phone's claim is the exception: its hello travels in clear, so
// a peer replaying it fails as the phone would, and only a finished
// handshake tells them apart. Nothing that has not finished one may keep a
// connection naming the phone out for longer than one handshake takes:
// - Its key is never held for that claim: the phone behind the same address
//   (one NAT) would wait with the peer. Those naming it from one address run
//   side by side, in as many places as are free, and as many again may wait
//   for their peer's answer beside the places (waiting costs no work), so
//   that their turns come faster than a peer connects. When none is free, a
//   newcomer naming it takes the place of the one of its own address that
//   has waited longest for its peer's answer, once that waited `answer`
//   (the phone answers within a round trip; a peer that says nothing has
//   stalled by then), never before. A handshake whose first frame is not in
//   yet (a phone on a slow link) keeps its place as a silent one does. So a
//   peer connecting faster at that address cuts no handshake the phone can
//   finish. Whoever admits keeps such a newcomer waiting for a place
//   (admit()'s `placeAt`) rather than turn it away.
// - A newcomer naming the phone also takes the place of a handshake naming
//   it, ranked above it, that has waited for its peer longer than `stall`:
//   the phone's old address keeps it out no longer than a stalled handshake
//   would. Who a newcomer names is then to be known first (needsClaim()).
// - A prefix whose handshakes naming the phone failed (refused, or stalled
//   waiting for an answer) from more than one address of it is held for
//   that claim as a stranger's is: a crowd taking fresh addresses costs a
//   few handshakes per prefix. Never a prefix a session came from, nor a
//   link: the phone at another address of its own prefix never waits.
//
// At most `limit` handshakes run at once:
// - A newcomer with the key of a running handshake takes its place (the
//   phone starting over), unless the key had stalled before (and is not
//   proven) and that handshake waits for its peer and is younger than
//   `stall`: starting over again and again is how a peer keeps its place
//   young, so the young handshake keeps it. Not when the two claim
//   differently: a stranger behind the phone's address is another peer; nor
//   when the newcomer names the phone (see above).
// - With every place taken, a newcomer takes the place of a handshake that
//   ranks below it, at any stage; else of one of its own rank that has
//   waited for its peer longer than `stall` (`grace` between stalled ones,
//   so that they cannot chase each other round the places faster than they
//   connect); else it is refused.
// - IPv6 addresses come in groups, of which one host may hold fresh
//   addresses at will: each prefix (a /64 of one link), and the link that
//   carries every prefix and the link-local addresses. The handshakes of a
//   prefix hold at most `perGroup` places and those of a link at most
//   `perLink`, those of proven keys aside: a newcomer of a prefix at its cap
//   only takes the place of one of its own prefix, one of a link at its cap
//   of one of its link, by the rules above; but a newcomer of a prefix that
//   holds none of the link's places is bound by the limit alone. So a crowd
//   on one link leaves a place for a peer elsewhere, a crowd in one prefix a
//   place for a newcomer of another prefix of its link, and a crowd over two
//   prefixes of a link (its link-local addresses and one global prefix) a
//   place for a newcomer of a third (the phone at a new address of its own).
// - A replaced handshake still ends on its own threads. While `limit` of
//   them are ending, only a newcomer that outranks the one it replaces may
//   replace, and never beyond twice the limit: a burst of peers starting
//   over costs a bounded number of handshakes.
//
// Thread-safe. A slot is held by whoever runs its handshake and is freed by
// finish() or when the last reference goes, or at once when a newcomer
// replaces it (its end action then runs on the admitting thread, outside
// any lock).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick {

class HandshakeAdmission {
    struct Table;

public:
    using Clock = std::chrono::steady_clock;

    // Who a connection's first frame names.
    enum class Claim { unknown, pairedPhone, someoneElse };

    // The groups an address is in; empty: none.
    struct Groups {
        std::string prefix;
        std::string link;
        bool operator==(const Groups&) const = default;
    };

    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // The peer's first whole frame is in.
        void firstFrameArrived();
        // Who that frame names, once it is known.
        void claims(Claim claim) { claim_ = claim; }
        Claim claim() const { return claim_; }
        bool hasFirstFrame() const { return firstFrame_; }
        // Whether the handshake now waits for its peer's next frame (it does
        // from admission until the first frame is in).
        void waitingForPeer(bool waiting);
        // Set once by whoever runs the handshake: how to end it when a
        // newcomer takes its place. Runs at once when that already happened.
        void onReplaced(std::function<void()> end);
        bool replaced() const { return replaced_; }
        // The handshake is over: its place is free now, whoever still holds
        // this object. A session proves its key.
        void finish(bool session);
        // The handshake is over, refused for what its peer sent: as
        // finish(false), and the key is held.
        void reject();
        // The peer's address, as logs name it.
        const std::string& peer() const { return peer_; }
        const std::string& key() const { return key_; }
        const Groups& groups() const { return groups_; }
        Clock::time_point admittedAt() const { return admittedAt_; }

    private:
        friend class HandshakeAdmission;
        friend struct HandshakeAdmission::Table;
        Slot(std::shared_ptr<Table> table, std::string key, Groups groups, const std::string& peer, Claim claim);
        bool waiting() const { return waitingSince_ != kNotWaiting; }
        enum class End { failed, session, rejected };
        void end(End how);

        static constexpr Clock::rep kNotWaiting = 0;
        const std::shared_ptr<Table> table_;
        const std::string key_;
        const Groups groups_;
        const std::string peer_;
        const Clock::time_point admittedAt_;
        std::atomic<bool> firstFrame_{false};
        std::atomic<bool> replaced_{false};
        // Since when the handshake waits for its peer; kNotWaiting when it
        // does not.
        std::atomic<Clock::rep> waitingSince_;
        std::atomic<Claim> claim_;
        std::function<void()> end_;  // under the table's mutex
    };

    enum class Record { stalled, knocked, clean, inPhonesPrefix, proven };  // lowest rank first

    // Proven keys remembered: the phone's addresses over its networks.
    static constexpr std::size_t kProvenKeys = 16;

    struct Rules {
        // How long a handshake of the same rank must have waited for its
        // peer before a newcomer may take its place: `stall`, or `grace`
        // between stalled ones.
        Clock::duration stall = std::chrono::seconds(1);
        Clock::duration grace = std::chrono::milliseconds(300);
        // Places one prefix may hold; 0: half the limit (at least one).
        int perGroup = 0;
        // Places one link may hold; 0: all but one (at least perGroup).
        int perLink = 0;
        // What admission reads the time from (tests); none: the steady clock.
        std::function<Clock::time_point()> clock;
        // How long a key refused for what its peer sent waits for its next
        // handshake, the first time and at most.
        Clock::duration firstHold = std::chrono::milliseconds(250);
        Clock::duration longestHold = std::chrono::seconds(4);
        // How long a handshake naming the phone waits for its peer's answer
        // before another naming it from the same address may take its place.
        Clock::duration answer = std::chrono::milliseconds(150);
    };

    // How soon a newcomer held behind a running handshake asks again.
    static constexpr Clock::duration askAgain = std::chrono::milliseconds(50);

    explicit HandshakeAdmission(int limit, Rules rules);
    explicit HandshakeAdmission(int limit, Clock::duration grace = std::chrono::milliseconds(300),
                                Clock::duration stall = std::chrono::seconds(1));

    // A slot for a handshake from `key` (in `groups`), or none when the
    // newcomer is refused. `peer` names it in logs (the key when empty).
    // When refused for want of a place, `placeAt` (if given) tells when a
    // running handshake may give up its place to it, if one will.
    std::shared_ptr<Slot> admit(const std::string& key, const std::string& peer = {}, const Groups& groups = {},
                                Claim claim = Claim::unknown, std::optional<Clock::time_point>* placeAt = nullptr);

    // Whether who the first frame of a newcomer from `key` (in `groups`)
    // names is to be known before it is admitted: it may be held, or a
    // handshake of its key runs, whose place it takes only when both claim
    // the same.
    bool needsClaim(const std::string& key, const Groups& groups) const;
    // Until when a newcomer from `key` (in `groups`) making `claim` waits
    // before it may be admitted (asked again then: it may wait longer); none
    // when it need not.
    std::optional<Clock::time_point> heldUntil(const std::string& key, const Groups& groups, Claim claim) const;

    // Proves `keys` (the most recent last), and the IPv6 prefixes
    // `prefixes`, as sessions from them would.
    void prove(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes = {});
    // Forgets every proven key.
    void forgetProven();

    int limit() const { return limit_; }
    int perGroup() const { return perGroup_; }
    int perLink() const { return perLink_; }
    // Handshakes holding a slot now.
    int inFlight() const { return table_->count.load(); }
    Record recordOf(const std::string& key, const Groups& groups = {}) const;

private:
    // What is known of the most recently seen keys, the oldest forgotten
    // first.
    class KeyMemory {
    public:
        struct Known {
            Record record = Record::clean;
            // It started over a handshake that waited for it.
            bool restarted = false;
            // Per claim: refusals for what it sent since its last session
            // (for a group: since its count started again), and until when
            // its next handshake waits.
            struct Hold {
                int rejections = 0;
                Clock::time_point until{};
                // A prefix's failures naming the phone: the last address
                // they came from, when, and how many addresses in a row.
                std::string lastKey;
                Clock::time_point lastAt{};
                int addresses = 0;
            };
            Hold holds[2];
            Hold& hold(Claim claim) { return holds[claim == Claim::pairedPhone ? 1 : 0]; }
            const Hold& hold(Claim claim) const { return holds[claim == Claim::pairedPhone ? 1 : 0]; }
        };
        explicit KeyMemory(std::size_t capacity) : capacity_(capacity) {}
        const Known* find(const std::string& key) const;
        // The key's entry (clean when new), now the most recent.
        Known& touch(const std::string& key);
        void erase(const std::string& key);
        void clear();
        // Every key, the oldest first.
        const std::list<std::string>& keys() const { return order_; }

    private:
        struct Entry {
            std::list<std::string>::iterator at;
            Known known;
        };
        std::size_t capacity_;
        std::list<std::string> order_;  // oldest first
        std::unordered_map<std::string, Entry> index_;
    };

    struct Table {
        Table(std::function<Clock::time_point()> clock, Clock::duration firstHold, Clock::duration longestHold);
        std::mutex mutex;
        const std::function<Clock::time_point()> now;
        const Clock::duration firstHold, longestHold;
        std::vector<Slot*> entries;  // oldest first
        // Replaced, and not yet finished by whoever runs them.
        std::vector<Slot*> ending;
        std::atomic<int> count{0};
        // The prefixes sessions came from.
        KeyMemory provenPrefixes;
        KeyMemory proven;
        KeyMemory records;  // the others
        KeyMemory groups;   // the holds of groups
        Record rank(const std::string& key, const std::string& prefix = {}) const;
        Record rank(const Slot& slot) const { return rank(slot.key_, slot.groups_.prefix); }
        // Records `record` for a key that is not proven, unless it has a
        // lower one.
        void record(const std::string& key, Record record);
        // A key that is not proven started over a handshake that waited for
        // it: the second time, it has stalled.
        void restarted(const std::string& key);
        // A handshake of a key that is not proven was refused for what its
        // peer sent.
        void rejected(const Slot& slot);
        // A handshake naming the phone ended without a session, refused or
        // stalled waiting for its peer: its prefix may be held for that claim.
        void failedNamingPhone(const Slot& slot, Clock::time_point at);
        // Whether a group's hold of `claim` still counts at `at`.
        bool groupHeld(const std::string& group, Claim claim, Clock::time_point at) const;
        // With the mutex held: takes `slot` out; false when it was not in.
        bool removeLocked(Slot* slot);
    };

    // With the table's mutex held: whose place a newcomer of `rank` takes,
    // among the handshakes `among` accepts; null when none.
    // When there is none, `later` (if given) is when the first that may yet
    // become one does.
    Slot* victimFor(Record rank, const std::function<bool(const Slot&)>& among, Clock::time_point now,
                    const std::string& key, Claim claim, std::optional<Clock::time_point>* later = nullptr) const;
    int unprovenIn(const std::function<bool(const Slot&)>& among) const;

    const int limit_;
    const int perGroup_;
    const int perLink_;
    const Clock::duration grace_;
    const Clock::duration stall_;
    const Clock::duration answer_;
    const std::shared_ptr<Table> table_;
};

}  // namespace tarnwick
