#pragma once
// What the tray padlock shows and the texts a screen reader says for it.

#include <optional>
#include <string>

namespace tarnwick {

struct StatusIconState {
    enum class Kind { agentsRunning, unlocked, locked };
    Kind kind = Kind::unlocked;
    int activeAgents = 0;  // only for agentsRunning

    static StatusIconState locked() { return {Kind::locked, 0}; }
    static StatusIconState unlocked() { return {Kind::unlocked, 0}; }
    static StatusIconState agentsRunning(int n) { return {Kind::agentsRunning, n}; }
    // Locked wins; otherwise running agents when at least one is active.
    static StatusIconState choose(bool isLocked, int activeAgents);

    std::string accessibilityLabel() const;
    bool operator==(const StatusIconState&) const = default;
};

// The mark beside the padlock.
enum class AwakeBadge { none, keepingAwake, sleepDisabled };

// The agent count drawn beside the padlock: only while agents run and the
// user wants the count shown (never while locked).
inline std::optional<int> statusIconCount(const StatusIconState& state, bool showsCount) {
    if (!showsCount || state.kind != StatusIconState::Kind::agentsRunning) return std::nullopt;
    return state.activeAgents;
}

// The label of the padlock with its mark, e.g. "Tarnwick: Locked, keeping the Mac awake".
std::string statusIconLabel(const StatusIconState& state, AwakeBadge badge);

}  // namespace tarnwick
