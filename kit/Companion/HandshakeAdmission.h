#pragma once
// Which handshakes of one transport may run at once, so that no peer can
// keep the paired phone out by connecting and then saying nothing, or by
// replaying a hello it overheard and then stalling:
// - at most `limit` at a time;
// - one per key (a remote address, or an IPv6 /64, which one host holds
//   whole): a newcomer with the key of a running handshake takes its place
//   at any stage, since that peer (or a second device behind its address)
//   is starting over;
// - with every slot taken, a newcomer may replace a handshake that is
//   waiting for its peer's next frame (the first, or one the real phone
//   sends a round trip after ours), and is refused when none fits:
//   * a key with a bad record (its last handshake was cut off or ran out of
//     time while waiting for its peer) replaces only a waiting handshake of
//     another such key, once that has waited `grace`: reconnecting silent
//     or stalling peers displace each other, never a newcomer;
//   * any other newcomer replaces a waiting handshake of a key with a bad
//     record at once, else one that has waited more than `stall`.
// A handshake that ends in a session clears its key's record.
// A replaced handshake still ends on its own threads; while `limit` of them
// are ending, a newcomer that would replace another is refused, so that a
// burst of peers starting over costs at most twice the limit in handshakes.
//
// Thread-safe. A slot is held by whoever runs its handshake and is freed by
// finish() or when the last reference goes, or at once when a newcomer
// replaces it (its end action then runs on the admitting thread, outside
// any lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
        // this object. A session clears its key's bad record.
        void finish(bool session);
        // The peer's address, as logs name it.
        const std::string& peer() const { return peer_; }
        // What one peer has in common across its connections.
        const std::string& key() const { return key_; }
        Clock::time_point admittedAt() const { return admittedAt_; }

    private:
        friend class HandshakeAdmission;
        Slot(std::shared_ptr<Table> table, std::string key, const std::string& peer);

        const std::shared_ptr<Table> table_;
        const std::string key_;
        const std::string peer_;
        const Clock::time_point admittedAt_ = Clock::now();
        std::atomic<bool> firstFrame_{false};
        std::atomic<bool> replaced_{false};
        // Since when the handshake waits for its peer; the epoch when it
        // does not.
        std::atomic<Clock::rep> waitingSince_;
        std::function<void()> end_;  // under the table's mutex
    };

    explicit HandshakeAdmission(int limit, Clock::duration grace = std::chrono::milliseconds(300),
                                Clock::duration stall = std::chrono::seconds(1));

    // A slot for a handshake from `key`, or none when the newcomer is
    // refused. `peer` names it in logs (the key when empty).
    std::shared_ptr<Slot> admit(const std::string& key, const std::string& peer = {});

    int limit() const { return limit_; }
    // Handshakes holding a slot now.
    int inFlight() const { return table_->count.load(); }
    // Whether `key` has a bad record (see above).
    bool hasBadRecord(const std::string& key) const;

    // True the first time `peer` is refused, and again only once it has
    // dropped out of the most recent peers remembered: refusals are logged
    // once per peer, not once per attempt.
    bool firstRefusalOf(const std::string& peer);

private:
    struct Table {
        std::mutex mutex;
        std::vector<Slot*> entries;  // oldest first
        // Replaced, and not yet finished by whoever runs them.
        std::vector<Slot*> ending;
        std::atomic<int> count{0};
        // Keys with a bad record, the most recent last (bounded).
        std::deque<std::string> bad;
        bool isBad(const std::string& key) const;
        void markBad(const std::string& key);
        void clearBad(const std::string& key);
        // With the mutex held: takes `slot` out; false when it was not in.
        bool removeLocked(Slot* slot);
    };

    const int limit_;
    const Clock::duration grace_;
    const Clock::duration stall_;
    const std::shared_ptr<Table> table_;
    std::mutex refusedMutex_;
    std::deque<std::string> refused_;
};

}  // namespace tarnwick
