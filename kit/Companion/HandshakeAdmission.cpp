#include "HandshakeAdmission.h"

#include <algorithm>
#include <tuple>

namespace tarnwick {

namespace {

// Keys remembered as stalled or knocked: more than a crowd cycling through
// every address of an IPv4 /24 (or a few hundred of an IPv6 /64) can evict.
constexpr std::size_t kRememberedRecords = 4096;

}  // namespace

const HandshakeAdmission::KeyMemory::Known* HandshakeAdmission::KeyMemory::find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second.known;
}

HandshakeAdmission::KeyMemory::Known& HandshakeAdmission::KeyMemory::touch(const std::string& key) {
    if (const auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.end(), order_, it->second.at);
        return it->second.known;
    }
    if (order_.size() >= capacity_) {
        index_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    return index_.emplace(key, Entry{std::prev(order_.end()), Known{}}).first->second.known;
}

void HandshakeAdmission::KeyMemory::clear() {
    order_.clear();
    index_.clear();
}

void HandshakeAdmission::KeyMemory::erase(const std::string& key) {
    if (const auto it = index_.find(key); it != index_.end()) {
        order_.erase(it->second.at);
        index_.erase(it);
    }
}

HandshakeAdmission::Table::Table(std::function<Clock::time_point()> clock, Clock::duration firstHold,
                                 Clock::duration longestHold)
    : now(clock ? std::move(clock) : [] { return Clock::now(); }),
      firstHold(firstHold),
      longestHold(longestHold),
      proven(kProvenKeys),
      records(kRememberedRecords) {}

HandshakeAdmission::Record HandshakeAdmission::Table::rank(const std::string& key) const {
    if (proven.find(key)) return Record::proven;
    const KeyMemory::Known* known = records.find(key);
    return known ? known->record : Record::clean;
}

void HandshakeAdmission::Table::record(const std::string& key, Record record) {
    if (proven.find(key)) return;
    KeyMemory::Known& known = records.touch(key);
    known.record = std::min(known.record, record);
}

void HandshakeAdmission::Table::restarted(const std::string& key) {
    if (proven.find(key)) return;
    KeyMemory::Known& known = records.touch(key);
    if (known.restarted) known.record = std::min(known.record, Record::stalled);
    known.restarted = true;
}

void HandshakeAdmission::Table::rejected(const std::string& key) {
    if (proven.find(key)) return;
    KeyMemory::Known& known = records.touch(key);
    known.record = Record::stalled;
    // Doubled per refusal up to the longest hold; counted no further, so
    // the shift stays small.
    Clock::duration hold = firstHold;
    for (int i = 0; i < known.rejections && hold < longestHold; ++i) hold *= 2;
    known.rejections = std::min(known.rejections + 1, 32);
    known.heldUntil = now() + std::min(hold, longestHold);
}

bool HandshakeAdmission::Table::removeLocked(Slot* slot) {
    const auto it = std::find(entries.begin(), entries.end(), slot);
    if (it == entries.end()) return false;
    entries.erase(it);
    --count;
    return true;
}

HandshakeAdmission::HandshakeAdmission(int limit, Rules rules)
    : limit_(std::max(1, limit)),
      perGroup_(rules.perGroup > 0 ? rules.perGroup : std::max(1, limit_ / 2)),
      grace_(rules.grace),
      stall_(rules.stall),
      table_(std::make_shared<Table>(std::move(rules.clock), rules.firstHold, rules.longestHold)) {}

namespace {

HandshakeAdmission::Rules rulesWith(HandshakeAdmission::Clock::duration grace,
                                    HandshakeAdmission::Clock::duration stall) {
    HandshakeAdmission::Rules rules;
    rules.grace = grace;
    rules.stall = stall;
    return rules;
}

}  // namespace

HandshakeAdmission::HandshakeAdmission(int limit, Clock::duration grace, Clock::duration stall)
    : HandshakeAdmission(limit, rulesWith(grace, stall)) {}

HandshakeAdmission::Slot::Slot(std::shared_ptr<Table> table, std::string key, std::string group,
                               const std::string& peer)
    : table_(std::move(table)),
      key_(std::move(key)),
      group_(std::move(group)),
      peer_(peer.empty() ? key_ : peer),
      admittedAt_(table_->now()),
      waitingSince_(admittedAt_.time_since_epoch().count()) {}

HandshakeAdmission::Slot::~Slot() {
    finish(false);
}

void HandshakeAdmission::Slot::firstFrameArrived() {
    firstFrame_ = true;
    waitingForPeer(false);
}

void HandshakeAdmission::Slot::waitingForPeer(bool waiting) {
    waitingSince_ = waiting ? table_->now().time_since_epoch().count() : kNotWaiting;
}

void HandshakeAdmission::Slot::finish(bool session) {
    end(session ? End::session : End::failed);
}

void HandshakeAdmission::Slot::reject() {
    end(End::rejected);
}

void HandshakeAdmission::Slot::end(End how) {
    std::lock_guard lock(table_->mutex);
    if (!table_->removeLocked(this)) {
        std::erase(table_->ending, this);
        return;
    }
    if (how == End::session) {
        table_->records.erase(key_);
        table_->proven.touch(key_);
    } else if (how == End::rejected) {
        table_->rejected(key_);
    } else if (waiting()) {
        // Ended silent or stalled: timed out, or its peer left without the
        // frame it owed.
        table_->record(key_, Record::stalled);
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

HandshakeAdmission::Record HandshakeAdmission::recordOf(const std::string& key) const {
    std::lock_guard lock(table_->mutex);
    return table_->rank(key);
}

std::optional<HandshakeAdmission::Clock::time_point> HandshakeAdmission::heldUntil(const std::string& key) const {
    std::lock_guard lock(table_->mutex);
    if (table_->proven.find(key)) return std::nullopt;
    const KeyMemory::Known* known = table_->records.find(key);
    if (!known || known->heldUntil <= table_->now()) return std::nullopt;
    return known->heldUntil;
}

void HandshakeAdmission::prove(const std::vector<std::string>& keys) {
    std::lock_guard lock(table_->mutex);
    for (const std::string& key : keys) {
        table_->records.erase(key);
        table_->proven.touch(key);
    }
}

void HandshakeAdmission::forgetProven() {
    std::lock_guard lock(table_->mutex);
    table_->proven.clear();
}

int HandshakeAdmission::unprovenIn(const std::string& group) const {
    return static_cast<int>(std::count_if(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) {
        return s->group_ == group && table_->rank(s->key_) != Record::proven;
    }));
}

HandshakeAdmission::Slot* HandshakeAdmission::victimFor(Record rank, const std::string* group,
                                                        Clock::time_point now) const {
    const Clock::rep nowRep = now.time_since_epoch().count();
    const Clock::rep patience = (rank == Record::stalled ? grace_ : stall_).count();
    // Below the newcomer: the lowest rank first, among those the one that
    // waits for its peer (it costs nothing to cut), then the longest waiting
    // or the oldest.
    Slot* below = nullptr;
    std::tuple<Record, bool, Clock::rep> belowOrder{};
    // Of its own rank: the one waiting longest, once it waited long enough.
    Slot* level = nullptr;
    Clock::rep levelSince = 0;
    for (Slot* s : table_->entries) {
        if (group && s->group_ != *group) continue;
        const Record r = table_->rank(s->key_);
        const Clock::rep since = s->waitingSince_;
        if (r < rank) {
            const std::tuple<Record, bool, Clock::rep> order{
                r, since == Slot::kNotWaiting,
                since == Slot::kNotWaiting ? s->admittedAt_.time_since_epoch().count() : since};
            if (!below || order < belowOrder) {
                below = s;
                belowOrder = order;
            }
        } else if (r == rank && since != Slot::kNotWaiting && nowRep - since >= patience) {
            if (!level || since < levelSince) {
                level = s;
                levelSince = since;
            }
        }
    }
    return below ? below : level;
}

std::shared_ptr<HandshakeAdmission::Slot> HandshakeAdmission::admit(const std::string& key, const std::string& peer,
                                                                    const std::string& group) {
    std::function<void()> endReplaced;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(table_->mutex);
        Table& table = *table_;
        const Clock::time_point now = table.now();
        const Record rank = table.rank(key);
        const auto refuse = [&] {
            table.record(key, Record::knocked);
            return nullptr;
        };
        const auto own =
            std::find_if(table.entries.begin(), table.entries.end(), [&](const Slot* s) { return s->key_ == key; });
        Slot* victim = nullptr;
        bool outranks = false;
        if (own != table.entries.end()) {
            victim = *own;
            // Starting over while its last attempt waits for it (not while
            // we work on that, refusing it say): the phone does so once after
            // its radio dropped; a peer again and again, or faster than an
            // attempt could stall, to keep its place young.
            if (rank != Record::proven && victim->waiting()) {
                if (now - victim->admittedAt_ >= stall_) {
                    table.restarted(key);
                } else if (rank == Record::stalled) {
                    return refuse();  // its young handshake keeps the place
                } else {
                    table.record(key, Record::stalled);
                }
            }
        } else {
            const bool capped = rank != Record::proven && !group.empty() && unprovenIn(group) >= perGroup_;
            if (capped || static_cast<int>(table.entries.size()) >= limit_) {
                victim = victimFor(rank, capped ? &group : nullptr, now);
                if (!victim) return refuse();
                outranks = table.rank(victim->key_) < rank;
            }
        }
        if (victim) {
            if (static_cast<int>(table.ending.size()) >= (outranks ? 2 * limit_ : limit_)) return refuse();
            victim->replaced_ = true;
            endReplaced = std::move(victim->end_);
            // Displaced by another peer while it waited for its own: it
            // stalled. Starting over is judged above.
            if (victim->key_ != key && victim->waiting()) table.record(victim->key_, Record::stalled);
            table.removeLocked(victim);
            table.ending.push_back(victim);
        }
        slot.reset(new Slot(table_, key, group, peer));
        table.entries.push_back(slot.get());
        ++table.count;
    }
    if (endReplaced) endReplaced();
    return slot;
}

}  // namespace tarnwick
