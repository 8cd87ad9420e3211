#include "HandshakeAdmission.h"

#include <algorithm>

namespace tarnwick {

namespace {

// Peers remembered for the refusal log; the oldest goes first.
constexpr std::size_t kRememberedPeers = 256;

}  // namespace

HandshakeAdmission::HandshakeAdmission(int limit, std::chrono::steady_clock::duration grace)
    : limit_(std::max(1, limit)), grace_(grace), table_(std::make_shared<Table>()) {}

HandshakeAdmission::Slot::~Slot() {
    std::lock_guard lock(table_->mutex);
    auto& entries = table_->entries;
    if (const auto it = std::find(entries.begin(), entries.end(), this); it != entries.end()) {
        entries.erase(it);
        --table_->count;
    }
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

std::shared_ptr<HandshakeAdmission::Slot> HandshakeAdmission::admit(const std::string& peer) {
    std::function<void()> endReplaced;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(table_->mutex);
        auto& entries = table_->entries;
        auto victim = std::find_if(entries.begin(), entries.end(), [&](const Slot* s) { return s->peer_ == peer; });
        if (victim != entries.end()) {
            if ((*victim)->hasFirstFrame()) return nullptr;
        } else if (static_cast<int>(entries.size()) >= limit_) {
            const auto silentSince = std::chrono::steady_clock::now() - grace_;
            victim = std::find_if(entries.begin(), entries.end(),
                                  [&](const Slot* s) { return !s->hasFirstFrame() && s->admittedAt_ <= silentSince; });
            if (victim == entries.end()) return nullptr;
        }
        if (victim != entries.end()) {
            Slot* old = *victim;
            old->replaced_ = true;
            endReplaced = std::move(old->end_);
            entries.erase(victim);
            --table_->count;
        }
        slot.reset(new Slot(table_, peer));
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
