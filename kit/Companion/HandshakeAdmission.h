#pragma once
// Which connections of one transport hold a place while their handshake
// runs, and which gives its place to a newcomer.
//
// Before a handshake ends, nothing about a connection tells the paired phone
// from a peer replaying its hello: the hello travels in clear and can be sent
// again from any address, the phone's own included. Only answering our reply
// does, and a copy cannot. So admission asks nothing of where a connection
// comes from (no address, prefix or earlier session protects or keeps out
// anyone); it judges what each one does. A place is held by a connection that
// either waits for its peer (for its first frame, or for its answer to our
// reply) or that we work on. A connection's turn is all the time it waits
// for its peer, every wait of its handshake summed: one turn a handshake,
// however the peer paces its frames (a peer that sends its first frame late
// has that much less left for its answer). The one decision, decide(), given
// every place and a newcomer:
//
// - a place is free: the newcomer takes it;
// - else the one that has waited longest for its peer, once it has waited its
//   turn (`turn`: long enough for a phone on a slow link to answer), gives
//   its place to the newcomer;
// - else the newcomer is refused: every place is held by one we work on or
//   one that has not yet had its turn.
//
// A connection whose peer answered keeps its place as long as we work on
// it, and a newcomer never pushes out one that has not had its turn. To keep
// anyone out, a peer must open more than `places` / `turn` connections a
// second, however it times what it sends; with as many places as are cheap
// to keep, that is far faster than a round trip.
//
// Three further limits are for strangers, whose first frame names no paired
// phone (a pairing, a phone paired elsewhere, garbage), and whose handshakes
// each run on a thread of their own, in a few places:
// - Groups. IPv6 addresses come in groups, of which one host may hold fresh
//   addresses at will: its /64 prefix of one link, and the link, which
//   carries every prefix and the link-local addresses. With `perGroup` set,
//   the newcomer of a prefix that holds that many places competes only with
//   those of its prefix, and one of a link that holds `perLink` (and whose
//   prefix holds some of them) only with those of its link; a newcomer of a
//   prefix holding none of the link's places is bound by the places alone.
// - Holds. A key (one exact address) refused for what its peer sent waits
//   for its next handshake (heldUntil()) until `firstHold` after the
//   refusal, twice as long after each further one, at most `longestHold`;
//   while it has a handshake running, its next waits for that to end. Only
//   the key is held, never a group it is in: the other addresses of a
//   prefix or a link are other hosts as likely as the same one (a new phone
//   pairing beside a neighbour sending garbage), and the group caps already
//   bound what a crowd taking fresh addresses holds at once. Whoever admits
//   asks this only of strangers: a peer that fails after naming the phone
//   fails as the phone could, and holds nothing.
//
// - Pace. With `perSecond` set, each newcomer admitted within the last
//   second counts as a place of its own, `perSecond` of them, the groups'
//   caps in proportion (decide() again): a crowd opening more than that a
//   second keeps others out as one opening more than `places` / `turn` keeps
//   out the phone, and whatever its pace it costs no more handshakes a second;
//   a crowd of one group leaves the rest of them to others.
//
// A replaced handshake still ends on its own threads. While as many are
// ending as there are places, nobody replaces: a burst of newcomers costs a
// bounded number of handshakes at once.
//
// Thread-safe. A slot is held by whoever runs its handshake and is freed by
// finish() or reject(), or when the last reference goes, or at once when a
// newcomer replaces it (its end action then runs on the admitting thread,
// outside any lock).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick {

class HandshakeAdmission {
    struct Table;

public:
    using Clock = std::chrono::steady_clock;

    // The groups an address is in; empty: none.
    struct Groups {
        std::string prefix;
        std::string link;
        bool operator==(const Groups&) const = default;
    };

    // What decide() knows of a place.
    struct Place {
        std::string_view prefix;
        std::string_view link;
        // Since when its holder would have waited for its peer, had it
        // waited all its turn so far at one stretch; none while we work on
        // it.
        std::optional<Clock::time_point> waitingSince;
    };

    struct Bounds {
        int places = 1;
        // How long a place's holder may wait for its peer before a newcomer
        // may take its place.
        Clock::duration turn = std::chrono::milliseconds(500);
        // Places one prefix, one link may hold (strangers); 0: no cap.
        int perGroup = 0;
        int perLink = 0;
        // False while as many replaced handshakes are ending as there are
        // places.
        bool mayReplace = true;
    };

    struct Verdict {
        enum class Kind { take, replace, refuse };
        Kind kind = Kind::refuse;
        // With `replace`: the index of the place given up.
        std::size_t victim = 0;
        bool operator==(const Verdict&) const = default;
    };

    // The one decision: what becomes of a newcomer of `groups` at `now`,
    // given the places held.
    static Verdict decide(std::span<const Place> places, const Groups& groups, Clock::time_point now,
                          const Bounds& bounds);

    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // We work on what the peer sent.
        void firstFrameArrived() { waitingForPeer(false); }
        // Whether the handshake now waits for its peer's next frame. Its
        // turn goes on where its last wait left it, never starting again. A
        // new slot waits. Whoever runs the handshake, from one thread at a
        // time.
        void waitingForPeer(bool waiting);
        // Set once by whoever runs the handshake: how to end it when a
        // newcomer takes its place. Runs at once when that already happened.
        void onReplaced(std::function<void()> end);
        bool replaced() const { return replaced_; }
        // The handshake is over: its place is free now, whoever still holds
        // this object. A session forgets its key's refusals.
        void finish(bool session = false);
        // The handshake is over, refused for what its peer sent: as
        // finish(), and its key is held.
        void reject();
        // The peer's address, as logs name it.
        const std::string& peer() const { return peer_; }
        const std::string& key() const { return key_; }
        const Groups& groups() const { return groups_; }

    private:
        friend class HandshakeAdmission;
        Slot(std::shared_ptr<Table> table, std::string key, Groups groups, const std::string& peer);
        std::optional<Clock::time_point> waitingSince() const;
        enum class End { failed, session, rejected };
        void end(End how);

        static constexpr Clock::rep kNotWaiting = 0;
        const std::shared_ptr<Table> table_;
        const std::string key_;
        const Groups groups_;
        const std::string peer_;
        std::atomic<bool> replaced_{false};
        // While the handshake waits for its peer: now less all it has waited
        // so far (Place::waitingSince); kNotWaiting when it does not wait.
        std::atomic<Clock::rep> waitingSince_;
        // All it waited before the wait now running, or before now when
        // none runs. Whoever runs the handshake only.
        Clock::duration waited_{};
        std::function<void()> end_;  // under the table's mutex
    };

    struct Rules {
        int places = 1;
        Clock::duration turn = std::chrono::milliseconds(500);
        int perGroup = 0;
        int perLink = 0;
        // What admission reads the time from (tests); none: the steady clock.
        std::function<Clock::time_point()> clock;
        // How long a key refused for what its peer sent waits for its next
        // handshake, the first time and at most: no longer than a held
        // connection may wait unread (its first frame's bound).
        Clock::duration firstHold = std::chrono::milliseconds(250);
        Clock::duration longestHold = std::chrono::seconds(3);
        // Newcomers admitted a second at most (strangers); 0: no bound.
        int perSecond = 0;
    };

    // How soon a newcomer held behind a running handshake asks again.
    static constexpr Clock::duration askAgain = std::chrono::milliseconds(50);

    explicit HandshakeAdmission(Rules rules);

    // A slot for a handshake from `key` (in `groups`), or none when the
    // newcomer is refused. `peer` names it in logs (the key when empty).
    std::shared_ptr<Slot> admit(const std::string& key, const std::string& peer = {}, const Groups& groups = {});

    // Until when a newcomer from `key` waits before it may be admitted
    // (asked again then: it may wait longer); none when it need not.
    std::optional<Clock::time_point> heldUntil(const std::string& key) const;

    // A newcomer from `key` was turned away, before it was admitted, for
    // what its peer sent (a first frame no handshake begins with): its key is
    // held as a handshake refused so would hold it.
    void rejectUnadmitted(const std::string& key);

    int places() const { return bounds_.places; }
    // Handshakes holding a place now.
    int inFlight() const { return table_->count.load(); }

private:
    // The holds of the most recently refused keys, the oldest forgotten
    // first.
    class HoldMemory {
    public:
        struct Hold {
            // Refusals for what it sent, and until when its next handshake
            // waits.
            int rejections = 0;
            Clock::time_point until{};
        };
        explicit HoldMemory(std::size_t capacity) : capacity_(capacity) {}
        const Hold* find(const std::string& key) const;
        // The key's entry (none yet when new), now the most recent.
        Hold& touch(const std::string& key);
        void forget(const std::string& key);

    private:
        struct Entry {
            std::list<std::string>::iterator at;
            Hold hold;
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
        HoldMemory keys;
        // A handshake from `key` was refused for what its peer sent. With
        // the mutex held.
        void rejected(const std::string& key);
        // With the mutex held: takes `slot` out; false when it was not in.
        bool removeLocked(Slot* slot);
        // Admitted within the last second, the oldest first (with `perSecond`).
        struct Admitted {
            Clock::time_point at;
            std::string prefix, link;
        };
        std::deque<Admitted> recent;
    };

    // With the mutex held: whether a newcomer of `groups` is within the pace
    // at `now`.
    bool withinPace(const Groups& groups, Clock::time_point now);

    Bounds bounds_;
    // The pace as places: one for each admission of the last second.
    Bounds pace_;
    const std::shared_ptr<Table> table_;
};

}  // namespace tarnwick
