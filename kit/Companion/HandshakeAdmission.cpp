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
      provenPrefixes(kProvenKeys),
      proven(kProvenKeys),
      records(kRememberedRecords),
      groups(kRememberedGroups) {}

HandshakeAdmission::Record HandshakeAdmission::Table::rank(const std::string& key, const std::string& prefix) const {
    if (proven.find(key)) return Record::proven;
    const KeyMemory::Known* known = records.find(key);
    const Record record = known ? known->record : Record::clean;
    if (record == Record::clean && !prefix.empty() && provenPrefixes.find(prefix)) return Record::inPhonesPrefix;
    return record;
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
    // Anyone may replay the phone's hello, and only a finished handshake
    // tells the phone from such a peer: its address is not held for it.
    if (claim == Claim::pairedPhone) {
        failedNamingPhone(slot, at);
        return;
    }
    KeyMemory::Known::Hold& hold = known.hold(claim);
    hold.until = at + holdAfter(hold.rejections, firstHold, longestHold);
    hold.rejections = std::min(hold.rejections + 1, 32);
    for (const std::string* group : {&slot.groups_.prefix, &slot.groups_.link}) {
        if (group->empty()) continue;
        KeyMemory::Known::Hold& g = groups.touch(*group).hold(claim);
        if (!groupHeld(*group, claim, at)) g.rejections = 0;
        g.until = std::max(g.until, at + holdAfter(g.rejections, firstHold, longestHold));
        g.rejections = std::min(g.rejections + 1, 32);
    }
}

void HandshakeAdmission::Table::failedNamingPhone(const Slot& slot, Clock::time_point at) {
    const std::string& prefix = slot.groups_.prefix;
    if (prefix.empty() || provenPrefixes.find(prefix) || proven.find(slot.key_)) return;
    KeyMemory::Known::Hold& g = groups.touch(prefix).hold(Claim::pairedPhone);
    if (!groupHeld(prefix, Claim::pairedPhone, at) && at - g.lastAt >= longestHold) {
        g.rejections = 0;
        g.addresses = 0;
        g.lastKey.clear();
    }
    g.lastAt = at;
    // One address is bounded by its own places, and may be the phone's
    // neighbour in its prefix: only a prefix failing from a second address
    // is a crowd taking fresh ones.
    if (g.lastKey != slot.key_) {
        g.lastKey = slot.key_;
        g.addresses = std::min(g.addresses + 1, 32);
    }
    if (g.addresses < 2) return;
    g.until = std::max(g.until, at + holdAfter(g.rejections, firstHold, longestHold));
    g.rejections = std::min(g.rejections + 1, 32);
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
      answer_(rules.answer),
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
        if (!groups_.prefix.empty()) table_->provenPrefixes.touch(groups_.prefix);
    } else if (how == End::rejected) {
        table_->rejected(*this);
    } else if (waiting()) {
        // Ended silent or stalled: timed out, or its peer left without the
        // frame it owed.
        table_->record(key_, Record::stalled);
        if (claim() == Claim::pairedPhone && hasFirstFrame()) table_->failedNamingPhone(*this, table_->now());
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

HandshakeAdmission::Record HandshakeAdmission::recordOf(const std::string& key, const Groups& groups) const {
    std::lock_guard lock(table_->mutex);
    return table_->rank(key, groups.prefix);
}

bool HandshakeAdmission::needsClaim(const std::string& key, const Groups& groups) const {
    std::lock_guard lock(table_->mutex);
    if (std::any_of(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) { return s->key_ == key; }))
        return true;
    if (table_->proven.find(key)) return false;
    // With every place taken, only one naming the phone may take the place
    // of a stalled one naming it that ranks above it.
    const Record rank = table_->rank(key, groups.prefix);
    if (static_cast<int>(table_->entries.size()) >= limit_ &&
        std::any_of(table_->entries.begin(), table_->entries.end(),
                    [&](const Slot* s) { return s->claim() == Claim::pairedPhone && table_->rank(*s) > rank; }))
        return true;
    const Clock::time_point now = table_->now();
    const KeyMemory::Known* known = table_->records.find(key);
    if (known && known->hold(Claim::someoneElse).rejections > 0) return true;
    for (const Claim claim : {Claim::pairedPhone, Claim::someoneElse})
        for (const std::string* group : {&groups.prefix, &groups.link})
            if (!group->empty() && table_->groupHeld(*group, claim, now)) return true;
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
    // Never the address for the phone's claim (see failedNamingPhone).
    const bool keyHeld = claim != Claim::pairedPhone && known && known->hold(claim).rejections > 0;
    if (keyHeld) until = std::max(until, known->hold(claim).until);
    std::vector<const std::string*> heldGroups;
    for (const std::string* group : {&groups.prefix, &groups.link}) {
        if (group->empty() || !table_->groupHeld(*group, claim, now)) continue;
        if (claim == Claim::pairedPhone && table_->provenPrefixes.find(*group)) continue;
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
    if (behindRunning) until = std::max(until, now + askAgain);
    if (until <= now) return std::nullopt;
    return until;
}

void HandshakeAdmission::prove(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes) {
    std::lock_guard lock(table_->mutex);
    for (const std::string& key : keys) {
        table_->records.erase(key);
        table_->proven.touch(key);
    }
    for (const std::string& prefix : prefixes)
        if (!prefix.empty()) table_->provenPrefixes.touch(prefix);
}

void HandshakeAdmission::forgetProven() {
    std::lock_guard lock(table_->mutex);
    table_->proven.clear();
    table_->provenPrefixes.clear();
}

int HandshakeAdmission::unprovenIn(const std::function<bool(const Slot&)>& among) const {
    return static_cast<int>(std::count_if(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) {
        return among(*s) && table_->rank(*s) != Record::proven;
    }));
}

HandshakeAdmission::Slot* HandshakeAdmission::victimFor(Record rank, const std::function<bool(const Slot&)>& among,
                                                        Clock::time_point now, const std::string& key,
                                                        Claim claim,
                                                        std::optional<Clock::time_point>* later) const {
    const Clock::rep nowRep = now.time_since_epoch().count();
    const Clock::rep patience = (rank == Record::stalled ? grace_ : stall_).count();
    // Of its own address, both naming the phone: either may be the phone,
    // and the one that has not answered ours within a round trip has
    // stalled.
    const auto answerWait = [&](const Slot& s) {
        return claim == Claim::pairedPhone && s.key_ == key && s.claim() == Claim::pairedPhone && s.hasFirstFrame();
    };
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
        const Record r = table_->rank(*s);
        const Clock::rep since = s->waitingSince_;
        if (r < rank) {
            const std::tuple<Record, bool, Clock::rep> order{
                r, since == Slot::kNotWaiting,
                since == Slot::kNotWaiting ? s->admittedAt_.time_since_epoch().count() : since};
            if (!below || order < belowOrder) {
                below = s;
                belowOrder = order;
            }
        } else if (since != Slot::kNotWaiting) {
            // Above it, only once it stalled, and only for one naming the
            // phone: a handshake at the phone's own address that goes
            // unanswered keeps it out no longer than one naming it from there
            // would.
            Clock::rep need = patience;
            if (answerWait(*s))
                need = answer_.count();
            else if (r > rank && claim == Claim::pairedPhone && s->claim() == Claim::pairedPhone)
                need = stall_.count();
            else if (r > rank)
                continue;
            if (nowRep - since < need) {
                const Clock::time_point at{Clock::duration(since + need)};
                if (later && (!*later || at < **later)) *later = at;
            } else if (!level || since < levelSince) {
                level = s;
                levelSince = since;
            }
        }
    }
    return below ? below : level;
}

std::shared_ptr<HandshakeAdmission::Slot> HandshakeAdmission::admit(const std::string& key, const std::string& peer,
                                                                    const Groups& groups, Claim claim,
                                                                    std::optional<Clock::time_point>* placeAt) {
    std::function<void()> endReplaced;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(table_->mutex);
        Table& table = *table_;
        const Clock::time_point now = table.now();
        const Record rank = table.rank(key, groups.prefix);
        const auto refuse = [&] {
            table.record(key, Record::knocked);
            return nullptr;
        };
        // Naming the phone, it runs beside the others of its address (see
        // victimFor): only a finished handshake tells which is the phone.
        const auto own = claim == Claim::pairedPhone
                             ? table.entries.end()
                             : std::find_if(table.entries.begin(), table.entries.end(), [&](const Slot* s) {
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
            // Those of its own address naming the phone that wait for their
            // peer's answer cost nothing but their wait: as many again may
            // wait beside the places, so that their turns come faster than a
            // peer can connect.
            const int waitingBeside =
                claim != Claim::pairedPhone
                    ? 0
                    : std::min(limit_, static_cast<int>(std::count_if(
                                           table.entries.begin(), table.entries.end(), [&](const Slot* s) {
                                               return s->key_ == key && s->claim() == Claim::pairedPhone &&
                                                      s->hasFirstFrame() && s->waiting();
                                           })));
            if (among || static_cast<int>(table.entries.size()) - waitingBeside >= limit_) {
                victim = victimFor(rank, among, now, key, claim, placeAt);
                if (!victim) return refuse();
                outranks = table.rank(*victim) < rank;
            }
        }
        if (victim) {
            if (static_cast<int>(table.ending.size()) >= (outranks ? 2 * limit_ : limit_)) return refuse();
            victim->replaced_ = true;
            endReplaced = std::move(victim->end_);
            if (victim->waiting()) {
                // Displaced by another peer while it waited for its own: it
                // stalled; so did one naming the phone that its own address
                // displaced once it had no answer in time. Starting over is
                // judged above.
                if (victim->key_ != key) table.record(victim->key_, Record::stalled);
                if (victim->key_ == key && claim == Claim::pairedPhone) table.restarted(key);
                if (victim->claim() == Claim::pairedPhone && victim->hasFirstFrame())
                    table.failedNamingPhone(*victim, now);
            }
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
