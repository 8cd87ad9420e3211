#pragma once
// The services that live as long as the program, as the application delegate
// reaches them. The composition root (TarnwickMain) builds each one once and
// hands them here by reference; tests build a fresh set per test. Every
// service must outlive the delegate it is handed to.

namespace tarnwick {

class AgentBridge;
class AlertSettingsStore;
class AppLauncher;
class AppSettings;
class Defaults;
class DesktopNotifier;
class DisplayDimmer;
class HotKeyCenter;
class KeepAwakeController;
class MetricsSampler;
class NotificationCenter;
class PowerAssertions;
class RemoteInputController;
class SessionLockState;
class ShortcutsRunner;
class SystemAudio;
class UpdaterController;

struct AppServices {
    // Of the platform.
    Defaults& defaults;
    SessionLockState& sessionLock;
    PowerAssertions& power;
    DesktopNotifier& notifier;
    // Of the application.
    NotificationCenter& notifications;
    AppSettings& settings;
    HotKeyCenter& hotKeys;
    UpdaterController& updater;
    MetricsSampler& metrics;
    SystemAudio& audio;
    DisplayDimmer& dimmer;
    AppLauncher& launcher;
    ShortcutsRunner& shortcuts;
    KeepAwakeController& keepAwake;
    RemoteInputController& remoteInput;
    AgentBridge& agentBridge;
    AlertSettingsStore& alertSettings;
};

}  // namespace tarnwick
