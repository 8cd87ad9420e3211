#include "HandshakeAdmission.h"

#include <algorithm>

namespace tarnwick {

namespace {

// Peers remembered for the refusal log, and keys with a bad record; the
// oldest goes first.
constexpr std::size_t kRememberedPeers = 256;

constexpr HandshakeAdmission::Clock::rep kNotWaiting = 0;

}  // namespace

HandshakeAdmission::HandshakeAdmission(int limit, Clock::duration grace, Clock::duration stall)
    : limit_(std::max(1, limit)), grace_(grace), stall_(stall), table_(std::make_shared<Table>()) {}

HandshakeAdmission::Slot::Slot(std::shared_ptr<Table> table, std::string key, const std::string& peer)
    : table_(std::move(table)),
      key_(std::move(key)),
      peer_(peer.empty() ? key_ : peer),
      waitingSince_(admittedAt_.time_since_epoch().count()) {}

HandshakeAdmission::Slot::~Slot() {
    finish(false);
}

void HandshakeAdmission::Slot::firstFrameArrived() {
    firstFrame_ = true;
    waitingForPeer(false);
}

void HandshakeAdmission::Slot::waitingForPeer(bool waiting) {
    waitingSince_ = waiting ? Clock::now().time_since_epoch().count() : kNotWaiting;
}

void HandshakeAdmission::Slot::finish(bool session) {
    std::lock_guard lock(table_->mutex);
    if (!table_->removeLocked(this)) {
        std::erase(table_->ending, this);
        return;
    }
    if (session)
        table_->clearBad(key_);
    else if (waitingSince_ != kNotWaiting)
        // Ended silent or stalled: timed out, or its peer left without the
        // frame it owed.
        table_->markBad(key_);
}

void HandshakeAdmission::Slot::onReplaced(std::function<void()> end) {
    {
        std::lock_guard lock(table_->mutex);
        if (!replaced_) {
            end_ = std::move(end);
            return;
        }
    }
    if (end) end();
}

bool HandshakeAdmission::Table::removeLocked(Slot* slot) {
    const auto it = std::find(entries.begin(), entries.end(), slot);
    if (it == entries.end()) return false;
    entries.erase(it);
    --count;
    return true;
}

bool HandshakeAdmission::Table::isBad(const std::string& key) const {
    return std::find(bad.begin(), bad.end(), key) != bad.end();
}

void HandshakeAdmission::Table::markBad(const std::string& key) {
    clearBad(key);
    bad.push_back(key);
    if (bad.size() > kRememberedPeers) bad.pop_front();
}

void HandshakeAdmission::Table::clearBad(const std::string& key) {
    std::erase(bad, key);
}

bool HandshakeAdmission::hasBadRecord(const std::string& key) const {
    std::lock_guard lock(table_->mutex);
    return table_->isBad(key);
}

std::shared_ptr<HandshakeAdmission::Slot> HandshakeAdmission::admit(const std::string& key, const std::string& peer) {
    std::function<void()> endReplaced;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(table_->mutex);
        auto& entries = table_->entries;
        auto victim = std::find_if(entries.begin(), entries.end(), [&](const Slot* s) { return s->key_ == key; });
        const bool sameKey = victim != entries.end();
        if (!sameKey && static_cast<int>(entries.size()) >= limit_) {
            const Clock::rep now = Clock::now().time_since_epoch().count();
            // The one waiting longest among those that may give way.
            const auto longestWaiting = [&](Clock::duration atLeast, bool badOnly) {
                auto best = entries.end();
                Clock::rep bestSince = 0;
                for (auto it = entries.begin(); it != entries.end(); ++it) {
                    const Clock::rep since = (*it)->waitingSince_;
                    if (since == kNotWaiting || now - since < atLeast.count()) continue;
                    if (badOnly && !table_->isBad((*it)->key_)) continue;
                    if (best == entries.end() || since < bestSince) {
                        best = it;
                        bestSince = since;
                    }
                }
                return best;
            };
            if (table_->isBad(key)) {
                victim = longestWaiting(grace_, true);
            } else {
                victim = longestWaiting(Clock::duration::zero(), true);
                if (victim == entries.end()) victim = longestWaiting(stall_, false);
            }
            if (victim == entries.end()) return nullptr;
        }
        if (victim != entries.end()) {
            if (static_cast<int>(table_->ending.size()) >= limit_) return nullptr;
            Slot* old = *victim;
            old->replaced_ = true;
            endReplaced = std::move(old->end_);
            // Displaced by another peer while it waited for its own: a
            // bad record. Starting over from the same key is no fault.
            if (!sameKey) table_->markBad(old->key_);
            table_->removeLocked(old);
            table_->ending.push_back(old);
        }
        slot.reset(new Slot(table_, key, peer));
        entries.push_back(slot.get());
        ++table_->count;
    }
    if (endReplaced) endReplaced();
    return slot;
}

bool HandshakeAdmission::firstRefusalOf(const std::string& peer) {
    std::lock_guard lock(refusedMutex_);
    if (std::find(refused_.begin(), refused_.end(), peer) != refused_.end()) return false;
    refused_.push_back(peer);
    if (refused_.size() > kRememberedPeers) refused_.pop_front();
    return true;
}

}  // namespace tarnwick
