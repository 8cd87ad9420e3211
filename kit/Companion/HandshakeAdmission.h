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
// A key refused for what its peer sent (a stranger's hello, a wrong key) is
// held: its next handshake waits until `firstHold` after the refusal,
// twice as long after each further one without a session, at most
// `longestHold`. Whoever admits keeps its newcomer waiting until then
// (heldUntil()), so such a peer cannot have handshake after handshake
// refused as fast as it connects, and still hears the truth.
//
// At most `limit` handshakes run at once:
// - A newcomer with the key of a running handshake takes its place (the
//   phone starting over), unless the key had stalled before (and is not
//   proven) and that handshake waits for its peer and is younger than
//   `stall`: starting over again and again is how a peer keeps its place
//   young, so the young handshake keeps it.
// - With every place taken, a newcomer takes the place of a handshake that
//   ranks below it, at any stage; else of one of its own rank that has
//   waited for its peer longer than `stall` (`grace` between stalled ones,
//   so that they cannot chase each other round the places faster than they
//   connect); else it is refused.
// - The handshakes of one group (the IPv6 addresses that reach us over one
//   link, of which one host may hold fresh ones at will) hold at most
//   `perGroup` places, those of proven keys
//   aside: a newcomer of a group at its cap only takes the place of one of
//   its own group, by the rules above.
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

    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // The peer's first whole frame is in.
        void firstFrameArrived();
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
        Clock::time_point admittedAt() const { return admittedAt_; }

    private:
        friend class HandshakeAdmission;
        Slot(std::shared_ptr<Table> table, std::string key, std::string group, const std::string& peer);
        bool waiting() const { return waitingSince_ != kNotWaiting; }
        enum class End { failed, session, rejected };
        void end(End how);

        static constexpr Clock::rep kNotWaiting = 0;
        const std::shared_ptr<Table> table_;
        const std::string key_;
        const std::string group_;
        const std::string peer_;
        const Clock::time_point admittedAt_;
        std::atomic<bool> firstFrame_{false};
        std::atomic<bool> replaced_{false};
        // Since when the handshake waits for its peer; kNotWaiting when it
        // does not.
        std::atomic<Clock::rep> waitingSince_;
        std::function<void()> end_;  // under the table's mutex
    };

    enum class Record { stalled, knocked, clean, proven };  // lowest rank first

    // Proven keys remembered: the phone's addresses over its networks.
    static constexpr std::size_t kProvenKeys = 16;

    struct Rules {
        // How long a handshake of the same rank must have waited for its
        // peer before a newcomer may take its place: `stall`, or `grace`
        // between stalled ones.
        Clock::duration stall = std::chrono::seconds(1);
        Clock::duration grace = std::chrono::milliseconds(300);
        // Places one group may hold; 0: half the limit (at least one).
        int perGroup = 0;
        // What admission reads the time from (tests); none: the steady clock.
        std::function<Clock::time_point()> clock;
        // How long a key refused for what its peer sent waits for its next
        // handshake, the first time and at most.
        Clock::duration firstHold = std::chrono::milliseconds(250);
        Clock::duration longestHold = std::chrono::seconds(4);
    };

    explicit HandshakeAdmission(int limit, Rules rules);
    explicit HandshakeAdmission(int limit, Clock::duration grace = std::chrono::milliseconds(300),
                                Clock::duration stall = std::chrono::seconds(1));

    // A slot for a handshake from `key` (of `group`, none when empty), or
    // none when the newcomer is refused. `peer` names it in logs (the key
    // when empty).
    std::shared_ptr<Slot> admit(const std::string& key, const std::string& peer = {}, const std::string& group = {});

    // Until when a newcomer of `key` waits before it may be admitted; none
    // when it need not.
    std::optional<Clock::time_point> heldUntil(const std::string& key) const;

    // Proves `keys` (the most recent last), as sessions from them would.
    void prove(const std::vector<std::string>& keys);
    // Forgets every proven key.
    void forgetProven();

    int limit() const { return limit_; }
    int perGroup() const { return perGroup_; }
    // Handshakes holding a slot now.
    int inFlight() const { return table_->count.load(); }
    Record recordOf(const std::string& key) const;

private:
    // What is known of the most recently seen keys, the oldest forgotten
    // first.
    class KeyMemory {
    public:
        struct Known {
            Record record = Record::clean;
            // It started over a handshake that waited for it.
            bool restarted = false;
            // Refusals for what it sent since its last session, and until
            // when its next handshake waits.
            int rejections = 0;
            Clock::time_point heldUntil{};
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
        KeyMemory proven;
        KeyMemory records;  // the others
        Record rank(const std::string& key) const;
        // Records `record` for a key that is not proven, unless it has a
        // lower one.
        void record(const std::string& key, Record record);
        // A key that is not proven started over a handshake that waited for
        // it: the second time, it has stalled.
        void restarted(const std::string& key);
        // A key that is not proven was refused for what its peer sent.
        void rejected(const std::string& key);
        // With the mutex held: takes `slot` out; false when it was not in.
        bool removeLocked(Slot* slot);
    };

    // With the table's mutex held: whose place a newcomer of `rank` takes,
    // among the handshakes of `group` only when it is set; null when none.
    Slot* victimFor(Record rank, const std::string* group, Clock::time_point now) const;
    int unprovenIn(const std::string& group) const;

    const int limit_;
    const int perGroup_;
    const Clock::duration grace_;
    const Clock::duration stall_;
    const std::shared_ptr<Table> table_;
};

}  // namespace tarnwick
