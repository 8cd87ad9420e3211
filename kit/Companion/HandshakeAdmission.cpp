#include "HandshakeAdmission.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

// Keys whose holds are remembered: more than a crowd cycling through every
// address of an IPv4 /24 (or a few hundred of an IPv6 /64) can evict.
constexpr std::size_t kRememberedKeys = 4096;

// Doubled per refusal from `first` up to `longest`; counted no further, so
// the shift stays small.
HandshakeAdmission::Clock::duration holdAfter(int rejections, HandshakeAdmission::Clock::duration first,
                                              HandshakeAdmission::Clock::duration longest) {
    HandshakeAdmission::Clock::duration hold = first;
    for (int i = 0; i < rejections && hold < longest; ++i) hold *= 2;
    return std::min(hold, longest);
}

}  // namespace

HandshakeAdmission::Verdict HandshakeAdmission::decide(std::span<const Place> places, const Groups& groups,
                                                       Clock::time_point now, const Bounds& bounds) {
    const auto inPrefix = [&](const Place& p) { return p.prefix == groups.prefix; };
    const auto onLink = [&](const Place& p) { return p.link == groups.link; };
    // A group at its cap competes only with its own.
    enum class Among { all, prefix, link } among = Among::all;
    if (bounds.perGroup > 0 && !groups.prefix.empty()) {
        const auto ofPrefix = std::count_if(places.begin(), places.end(), inPrefix);
        if (ofPrefix >= bounds.perGroup)
            among = Among::prefix;
        else if (bounds.perLink > 0 && !groups.link.empty() && ofPrefix > 0 &&
                 std::count_if(places.begin(), places.end(), onLink) >= bounds.perLink)
            among = Among::link;
    }
    if (among == Among::all && std::cmp_less(places.size(), bounds.places)) return {Verdict::Kind::take};
    std::optional<std::size_t> longest;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Place& p = places[i];
        if (!p.waitingSince || now - *p.waitingSince < bounds.turn) continue;
        if ((among == Among::prefix && !inPrefix(p)) || (among == Among::link && !onLink(p))) continue;
        if (!longest || *p.waitingSince < *places[*longest].waitingSince) longest = i;
    }
    if (longest && bounds.mayReplace) return {Verdict::Kind::replace, *longest};
    return {Verdict::Kind::refuse};
}

const HandshakeAdmission::HoldMemory::Hold* HandshakeAdmission::HoldMemory::find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second.hold;
}

void HandshakeAdmission::HoldMemory::forget(const std::string& key) {
    if (const auto it = index_.find(key); it != index_.end()) {
        order_.erase(it->second.at);
        index_.erase(it);
    }
}

HandshakeAdmission::HoldMemory::Hold& HandshakeAdmission::HoldMemory::touch(const std::string& key) {
    if (const auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.end(), order_, it->second.at);
        return it->second.hold;
    }
    if (order_.size() >= capacity_) {
        index_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    return index_.emplace(key, Entry{std::prev(order_.end()), Hold{}}).first->second.hold;
}

HandshakeAdmission::Table::Table(std::function<Clock::time_point()> clock, Clock::duration firstHold,
                                 Clock::duration longestHold)
    : now(clock ? std::move(clock) : [] { return Clock::now(); }),
      firstHold(firstHold),
      longestHold(longestHold),
      keys(kRememberedKeys) {}

void HandshakeAdmission::Table::rejected(const std::string& key) {
    HoldMemory::Hold& hold = keys.touch(key);
    hold.until = now() + holdAfter(hold.rejections, firstHold, longestHold);
    hold.rejections = std::min(hold.rejections + 1, 32);
}

bool HandshakeAdmission::Table::removeLocked(Slot* slot) {
    const auto it = std::find(entries.begin(), entries.end(), slot);
    if (it == entries.end()) return false;
    entries.erase(it);
    --count;
    return true;
}

HandshakeAdmission::HandshakeAdmission(Rules rules)
    : bounds_{std::max(1, rules.places), rules.turn, std::max(0, rules.perGroup), std::max(0, rules.perLink)},
      table_(std::make_shared<Table>(std::move(rules.clock), rules.firstHold, rules.longestHold)) {
    if (rules.perSecond > 0) {
        // A group's share of the pace is its share of the places, at least one.
        const auto share = [&](int cap) { return cap > 0 ? std::max(1, cap * rules.perSecond / bounds_.places) : 0; };
        pace_ = {rules.perSecond, Clock::duration::max(), share(bounds_.perGroup), share(bounds_.perLink)};
    } else {
        pace_.places = 0;
    }
}

bool HandshakeAdmission::withinPace(const Groups& groups, Clock::time_point now) {
    if (pace_.places == 0) return true;
    auto& recent = table_->recent;
    while (!recent.empty() && now - recent.front().at >= std::chrono::seconds(1)) recent.pop_front();
    std::vector<Place> places;
    places.reserve(recent.size());
    // None waits for its peer: none gives way.
    for (const Table::Admitted& a : recent) places.push_back({a.prefix, a.link, std::nullopt});
    return decide(places, groups, now, pace_).kind == Verdict::Kind::take;
}

HandshakeAdmission::Slot::Slot(std::shared_ptr<Table> table, std::string key, Groups groups, const std::string& peer)
    : table_(std::move(table)),
      key_(std::move(key)),
      groups_(std::move(groups)),
      peer_(peer.empty() ? key_ : peer),
      waitingSince_(table_->now().time_since_epoch().count()) {}

HandshakeAdmission::Slot::~Slot() {
    end(End::failed);
}

void HandshakeAdmission::Slot::waitingForPeer(bool waiting) {
    const Clock::time_point now = table_->now();
    const Clock::rep since = waitingSince_;
    if (waiting && since == kNotWaiting) {
        waitingSince_ = (now - waited_).time_since_epoch().count();
    } else if (!waiting && since != kNotWaiting) {
        waited_ = now - Clock::time_point(Clock::duration(since));
        waitingSince_ = kNotWaiting;
    }
}

std::optional<HandshakeAdmission::Clock::time_point> HandshakeAdmission::Slot::waitingSince() const {
    const Clock::rep since = waitingSince_;
    if (since == kNotWaiting) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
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
    if (how == End::rejected) table_->rejected(key_);
    // Only a phone ends a handshake in a session: its address starts afresh.
    if (how == End::session) table_->keys.forget(key_);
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

void HandshakeAdmission::rejectUnadmitted(const std::string& key) {
    std::lock_guard lock(table_->mutex);
    table_->rejected(key);
}

std::optional<HandshakeAdmission::Clock::time_point> HandshakeAdmission::heldUntil(const std::string& key) const {
    std::lock_guard lock(table_->mutex);
    const HoldMemory::Hold* hold = table_->keys.find(key);
    if (!hold || hold->rejections == 0) return std::nullopt;
    const Clock::time_point now = table_->now();
    Clock::time_point until = std::max(now, hold->until);
    // One handshake at a time of a held key.
    if (std::any_of(table_->entries.begin(), table_->entries.end(), [&](const Slot* s) { return s->key_ == key; }))
        until = std::max(until, now + askAgain);
    if (until <= now) return std::nullopt;
    return until;
}

std::shared_ptr<HandshakeAdmission::Slot> HandshakeAdmission::admit(const std::string& key, const std::string& peer,
                                                                    const Groups& groups) {
    std::function<void()> endReplaced;
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(table_->mutex);
        Table& table = *table_;
        std::vector<Place> places;
        places.reserve(table.entries.size());
        for (const Slot* s : table.entries) places.push_back({s->groups_.prefix, s->groups_.link, s->waitingSince()});
        Bounds bounds = bounds_;
        bounds.mayReplace = std::cmp_less(table.ending.size(), bounds_.places);
        const Clock::time_point now = table.now();
        const Verdict verdict = decide(places, groups, now, bounds);
        if (verdict.kind == Verdict::Kind::refuse || !withinPace(groups, now)) return nullptr;
        if (pace_.places > 0) table.recent.push_back({now, groups.prefix, groups.link});
        if (verdict.kind == Verdict::Kind::replace) {
            Slot* victim = table.entries[verdict.victim];
            victim->replaced_ = true;
            endReplaced = std::move(victim->end_);
            table.removeLocked(victim);
            table.ending.push_back(victim);
        }
        slot.reset(new Slot(table_, key, groups, peer));
        table.entries.push_back(slot.get());
        ++table.count;
    }
    if (endReplaced) endReplaced();
    return slot;
}

}  // namespace tarnwick
