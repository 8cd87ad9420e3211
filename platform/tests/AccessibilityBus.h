#pragma once
// The accessibility bus of a test's own session, for tests that look at real
// Qt windows the way a screen reader does: the bus launcher on the test's
// private session bus, the environment a Qt program needs to join it, and
// plain reads of the tree that the programs on it publish.
//
// Main thread only. The launcher ends with the object and takes its bus
// daemon and the registry with it.

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

class AccessibilityBus {
public:
    AccessibilityBus(const std::string& sessionAddress, const std::string& display);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool start();
    // For a Qt program on the display with its accessibility switched on.
    QProcessEnvironment environment() const { return env_; }
    // A connection of the test's own to the accessibility bus; empty until
    // the launcher answers.
    std::optional<QDBusConnection> connect();

private:
    QProcessEnvironment env_;
    QProcess launcher_;
    QString connectionName_;
};

// One object of the tree: the bus name of its program and its path.
struct AtspiNode {
    QString service, path;
    bool operator==(const AtspiNode&) const = default;
};

// Plain reads over the accessibility bus, each answered by the program that
// owns the node; nothing or empty where it does not answer.
class AtspiTree {
public:
    explicit AtspiTree(QDBusConnection bus) : bus_(std::move(bus)) {}

    static AtspiNode root();
    std::vector<AtspiNode> children(const AtspiNode& node) const;
    std::optional<std::uint32_t> role(const AtspiNode& node) const;
    QString name(const AtspiNode& node) const;
    std::uint64_t states(const AtspiNode& node) const;
    std::vector<QString> actions(const AtspiNode& node) const;
    bool doAction(const AtspiNode& node, int index) const;

    // The program registered under that name, and every node beneath a node
    // (depth first, in the tree's order) that the test keeps.
    std::optional<AtspiNode> application(const QString& name) const;
    std::vector<AtspiNode> find(const AtspiNode& from, const std::function<bool(const AtspiNode&)>& keep) const;

    // AT-SPI's numbers for what these tests look at.
    static constexpr std::uint32_t kRoleListItem = 32;
    static constexpr std::uint32_t kRolePushButton = 43;
    static constexpr int kStateFocusable = 11;
    static constexpr int kStateFocused = 12;
    static constexpr int kStateShowing = 25;

private:
    QDBusConnection bus_;
};

}  // namespace tarnwick::test
