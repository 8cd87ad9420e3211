#include "HandshakeAdmission.h"

#include <algorithm>
#include <tuple>

namespace tarnwick {

namespace {

// Keys remembered as stalled or knocked: more than a crowd cycling through
// every address of an IPv4 /24 (or a few hundred of an IPv6 /64) can evict.
constexpr std::size_t kRememberedRecords = 4096;
// Groups whose holds are remembered: far more prefixes than one link carries.
constexpr std::size_t kRememberedGroups = 256;
// How soon a newcomer held behind a running handshake of its key or group
// asks again.
constexpr HandshakeAdmission::Clock::duration kAskAgain = std::chrono::milliseconds(50);

bool compatible(HandshakeAdmission::Claim a, HandshakeAdmission::Claim b) {
    using enum HandshakeAdmission::Claim;
    return a == unknown || b == unknown || a == b;
}

// Doubled per refusal from `first` up to `longest`; counted no further, so
// the shift stays small.
HandshakeAdmission::Clock::duration holdAfter(int rejections, HandshakeAdmission::Clock::duration first,
                                              HandshakeAdmission::Clock::duration longest) {
    HandshakeAdmission::Clock::duration hold = first;
    for (int i = 0; i < rejections && hold < longest; ++i) hold *= 2;
    return std::min(hold, longest);
}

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
      records(kRememberedRecords),
      groups(kRememberedGroups) {}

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

void HandshakeAdmission::Table::rejected(const Slot& slot) {
    if (proven.find(slot.key_)) return;
    const Claim claim = slot.claim();
    const Clock::time_point at = now();
    KeyMemory::Known& known = records.touch(slot.key_);
    known.record = Record::stalled;
    KeyMemory::Known::Hold& hold = known.hold(claim);
    // Anyone may replay the phone's hello, and only a finished handshake
    // tells the phone from such a peer: those naming it from this address
    // take their turns one at a time and wait for nothing else, and no other
    // address waits for them.
    hold.until = claim == Claim::pairedPhone ? at : at + holdAfter(hold.rejections, firstHold, longestHold);
    hold.rejections = std::min(hold.rejections + 1, 32);
    if (claim == Claim::pairedPhone) return;
    for (const std::string* group : {&slot.groups_.prefix, &slot.groups_.link}) {
        if (group->empty()) continue;
        KeyMemory::Known::Hold& g = groups.touch(*group).hold(claim);
        if (!groupHeld(*group, claim, at)) g.rejections = 0;
        g.until = std::max(g.until, at + holdAfter(g.rejections, firstHold, longestHold));
        g.rejections = std::min(g.rejections + 1, 32);
    }
}

bool HandshakeAdmission::Table::groupHeld(const std::string& group, Claim claim, Clock::time_point at) const {
    const KeyMemory::Known* known = groups.find(group);
    if (!known) return false;
    const KeyMemory::Known::Hold& hold = known->hold(claim);
    return hold.rejections > 0 && at < hold.until + longestHold;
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
      perLink_(std::max(perGroup_, rules.perLink > 0 ? rules.perLink : limit_ - 1)),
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

HandshakeAdmission::Slot::Slot(std::shared_ptr<Table> table, std::string key, Groups groups, const std::string& peer,
                               Claim claim)
    : table_(std::move(table)),
      key_(std::move(key)),
      groups_(std::move(groups)),
      peer_(peer.empty() ? key_ : peer),
      admittedAt_(table_->now()),
      waitingSince_(admittedAt_.time_since_epoch().count()),
      claim_(claim) {}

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
        table_->rejected(*this);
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

bool HandshakeAdmission::needsClaim(const std::string& key, const Groups& groups) const {
    std::lock_guard lock(table_->mutex);
    if (std::any_of(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) { return s->key_ == key; }))
        return true;
    if (table_->proven.find(key)) return false;
    const Clock::time_point now = table_->now();
    for (const Claim claim : {Claim::pairedPhone, Claim::someoneElse}) {
        const KeyMemory::Known* known = table_->records.find(key);
        if (known && known->hold(claim).rejections > 0) return true;
        for (const std::string* group : {&groups.prefix, &groups.link})
            if (!group->empty() && table_->groupHeld(*group, claim, now)) return true;
    }
    return false;
}

std::optional<HandshakeAdmission::Clock::time_point> HandshakeAdmission::heldUntil(const std::string& key,
                                                                                  const Groups& groups,
                                                                                  Claim claim) const {
    std::lock_guard lock(table_->mutex);
    if (table_->proven.find(key)) return std::nullopt;
    const Clock::time_point now = table_->now();
    Clock::time_point until = now;
    const KeyMemory::Known* known = table_->records.find(key);
    const bool keyHeld = known && known->hold(claim).rejections > 0;
    if (keyHeld) until = std::max(until, known->hold(claim).until);
    std::vector<const std::string*> heldGroups;
    for (const std::string* group : {&groups.prefix, &groups.link}) {
        if (group->empty() || !table_->groupHeld(*group, claim, now)) continue;
        heldGroups.push_back(group);
        until = std::max(until, table_->groups.find(*group)->hold(claim).until);
    }
    // One handshake at a time of a held key or group, for each claim.
    const bool behindRunning =
        std::any_of(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) {
            if (!compatible(s->claim(), claim)) return false;
            if (keyHeld && s->key_ == key) return true;
            return std::any_of(heldGroups.begin(), heldGroups.end(), [&](const std::string* group) {
                return *group == s->groups_.prefix || *group == s->groups_.link;
            });
        });
    // One naming the phone waits for a running handshake of its address that
    // named it too, rather than take its place, unless that one stalled
    // waiting for its peer (the phone starting over): only a finished
    // handshake tells the phone from a peer replaying its hello there.
    const bool behindItsAddress =
        claim == Claim::pairedPhone &&
        std::any_of(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) {
            return s->key_ == key && s->claim() == Claim::pairedPhone &&
                   !(s->waiting() && now - s->admittedAt_ >= stall_);
        });
    if (behindRunning || behindItsAddress) until = std::max(until, now + kAskAgain);
    if (until <= now) return std::nullopt;
    return until;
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

int HandshakeAdmission::unprovenIn(const std::function<bool(const Slot&)>& among) const {
    return static_cast<int>(std::count_if(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) {
        return among(*s) && table_->rank(s->key_) != Record::proven;
    }));
}

HandshakeAdmission::Slot* HandshakeAdmission::victimFor(Record rank, const std::function<bool(const Slot&)>& among,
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
        if (among && !among(*s)) continue;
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
                                                                    const Groups& groups, Claim claim) {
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
        const auto own = std::find_if(table.entries.begin(), table.entries.end(), [&](const Slot* s) {
            return s->key_ == key && compatible(s->claim(), claim);
        });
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
            // A group at its cap: only in place of one of its own.
            std::function<bool(const Slot&)> among;
            if (rank != Record::proven) {
                const auto inPrefix = [&](const Slot& s) { return s.groups_.prefix == groups.prefix; };
                const auto onLink = [&](const Slot& s) { return s.groups_.link == groups.link; };
                const int ofPrefix = groups.prefix.empty() ? -1 : unprovenIn(inPrefix);
                if (ofPrefix >= perGroup_)
                    among = inPrefix;
                else if (!groups.link.empty() && ofPrefix != 0 && unprovenIn(onLink) >= perLink_)
                    among = onLink;
            }
            if (among || static_cast<int>(table.entries.size()) >= limit_) {
                victim = victimFor(rank, among, now);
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
        slot.reset(new Slot(table_, key, groups, peer, claim));
        table.entries.push_back(slot.get());
        ++table.count;
    }
    if (endReplaced) endReplaced();
    return slot;
}

}  // namespace tarnwick
