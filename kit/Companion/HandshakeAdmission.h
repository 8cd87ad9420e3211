#pragma once
// Which handshakes of one transport may run at once, so that no peer can
// keep the paired phone out by connecting and saying nothing:
// - at most `limit` at a time;
// - one per remote address: a newcomer from an address whose handshake has
//   not yet sent its first frame takes its place (the same peer starting
//   over); one whose handshake is under way is refused;
// - with every slot taken, a newcomer replaces the oldest handshake whose
//   peer has not yet sent its first frame and has been silent for at least
//   `grace`; when there is none, the newcomer is refused.
// The phone sends its first frame in one write as soon as it connects, so
// silent peers only ever displace each other. The grace keeps peers that
// reconnect at once from displacing each other in a chain faster than a
// phone's first frame can arrive.
//
// Thread-safe. A slot is held by whoever runs its handshake and is freed
// when the last reference goes, or at once when a newcomer replaces it (its
// end action then runs, on the admitting thread, outside any lock).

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
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // The peer's first whole frame is in: from now on no newcomer
        // replaces this handshake.
        void firstFrameArrived() { firstFrame_ = true; }
        bool hasFirstFrame() const { return firstFrame_; }
        // Set once by whoever runs the handshake: how to end it when a
        // newcomer takes its place. Runs at once when that already happened.
        void onReplaced(std::function<void()> end);
        bool replaced() const { return replaced_; }
        const std::string& peer() const { return peer_; }
        std::chrono::steady_clock::time_point admittedAt() const { return admittedAt_; }

    private:
        friend class HandshakeAdmission;
        Slot(std::shared_ptr<Table> table, std::string peer) : table_(std::move(table)), peer_(std::move(peer)) {}

        const std::shared_ptr<Table> table_;
        const std::string peer_;
        const std::chrono::steady_clock::time_point admittedAt_ = std::chrono::steady_clock::now();
        std::atomic<bool> firstFrame_{false};
        std::atomic<bool> replaced_{false};
        std::function<void()> end_;  // under the table's mutex
    };

    explicit HandshakeAdmission(int limit, std::chrono::steady_clock::duration grace = std::chrono::milliseconds(100));

    // A slot for a handshake from `peer` (a remote address), or none when
    // the newcomer is refused.
    std::shared_ptr<Slot> admit(const std::string& peer);

    int limit() const { return limit_; }
    // Handshakes holding a slot now.
    int inFlight() const { return table_->count.load(); }

    // True the first time `peer` is refused, and again only once it has
    // dropped out of the most recent peers remembered: refusals are logged
    // once per peer, not once per attempt.
    bool firstRefusalOf(const std::string& peer);

private:
    struct Table {
        std::mutex mutex;
        std::vector<Slot*> entries;  // oldest first
        std::atomic<int> count{0};
    };

    const int limit_;
    const std::chrono::steady_clock::duration grace_;
    const std::shared_ptr<Table> table_;
    std::mutex refusedMutex_;
    std::deque<std::string> refused_;
};

}  // namespace tarnwick
