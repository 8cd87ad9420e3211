#include "Lock/LockDisplayCoverage.h"

#include <QBackingStore>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "UnlockDisplayPolicy.h"
#include "Views/PINInputView.h"

namespace tarnwick {

LockDisplayCoverage::LockDisplayCoverage(Services services, PanelActions actions, const LockSession& session,
                                         LockTimers& timers, Host& host)
    : services_(std::move(services)), actions_(std::move(actions)), session_(session), timers_(timers), host_(host) {}

void LockDisplayCoverage::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

std::optional<DisplayId> LockDisplayCoverage::displayIdOf(QScreen* screen) {
    // Screens are told apart by their output name; each name keeps the number
    // it first got for the life of the process.
    if (!screen || screen->name().isEmpty()) return std::nullopt;
    auto [it, inserted] = displayIds_.try_emplace(screen->name(), nextDisplayId_);
    if (inserted) ++nextDisplayId_;
    return it->second;
}

std::unique_ptr<LockScreenPanel> LockDisplayCoverage::makePanel(QScreen* screen) {
    const auto options = services_.options();
    LockPanelInputs inputs;
    inputs.screenHeight = screen->geometry().height();
    inputs.style = options.unlockStyle;
    inputs.touchIDAvailable = host_.fingerprintUsable();
    inputs.pinLength = options.pinLength;
    inputs.title = options.displayTitle;
    LockPanelContent content;
    content.layout = LockPanelLayout::make(inputs);
    content.appearance = options.appearance();
    if (LockBackground* background = services_.background) {
        const auto id = displayIdOf(screen);
        std::optional<double> sample;
        if (id && sampledBrightness_.count(*id)) {
            sample = sampledBrightness_[*id];
        } else {
            sample = background->sampleBrightness(screen);
            if (id && sample) sampledBrightness_[*id] = *sample;
        }
        if (options.inputAppearance == InputAppearanceMode::automatic)
            content.appearance = background->automaticAppearance(sample);
    }
    content.glass = options.liquidGlassInputs;
    content.touchIDAvailable = inputs.touchIDAvailable;
    QPointer<LockDisplayCoverage> self(this);
    content.onSubmitPassword = actions_.submitPassword;
    content.onSubmitRecovery = actions_.submitRecovery;
    content.onToggleRecovery = actions_.toggleRecovery;
    content.onTouchID = actions_.touchID;
    content.onPinComplete = actions_.pinComplete;
    if (LockBackground* background = services_.background) {
        content.installBackground = [background](QWidget* root, QScreen* s, LockBackground::ForegroundListener follow) {
            background->install(root, s, std::move(follow));
        };
    } else if (services_.installBackground) {
        content.installBackground = [install = services_.installBackground](QWidget* root, QScreen* s,
                                                                            const LockBackground::ForegroundListener&) {
            install(root, s);
        };
    }
    content.followsBackground = options.inputAppearance == InputAppearanceMode::automatic;
    auto panel = std::make_unique<LockScreenPanel>(screen, displayIdOf(screen), content);
    panel->setInputsEnabled(session_.inputEnabled());
    LockScreenPanel* raw = panel.get();
    panel->window()->setOnPointerDown([self, raw] {
        if (!self || !self->session_.isLocked()) return;
        const bool known =
            std::any_of(self->panels_.begin(), self->panels_.end(), [raw](const auto& p) { return p.get() == raw; });
        if (known) self->activate(raw, nullptr);
    });
    panel->window()->show();
    panel->window()->raise();
    return panel;
}

void LockDisplayCoverage::buildPanels(std::optional<DisplayId> preferring, LockScreenPanel* carryingFrom) {
    for (QScreen* screen : screens()) {
        if (!screen->geometry().isEmpty()) panels_.push_back(makePanel(screen));
    }
    LockScreenPanel* target = nullptr;
    if (preferring) {
        for (auto& panel : panels_) {
            if (panel->displayId() == preferring) {
                target = panel.get();
                break;
            }
        }
    }
    if (!target) target = preferredPanel();
    if (!target) {
        log("lock: no displays to host the passcode input");
        return;
    }
    activate(target, carryingFrom);
}

void LockDisplayCoverage::buildFresh() {
    sampledBrightness_.clear();
    auto old = std::move(panels_);
    panels_.clear();
    activePanel_ = nullptr;
    buildPanels(std::nullopt, nullptr);
    // New windows are up before the old ones go, so no display is ever bare.
    for (auto& panel : old) panel->window()->hide();
}

void LockDisplayCoverage::rebuild() {
    auto old = std::move(panels_);
    LockScreenPanel* oldActive = activePanel_;
    panels_.clear();
    activePanel_ = nullptr;
    buildPanels(oldActive ? oldActive->displayId() : std::nullopt, oldActive);
    for (auto& panel : old) panel->window()->hide();
}

LockScreenPanel* LockDisplayCoverage::preferredPanel() const {
    if (panels_.empty()) return nullptr;
    std::vector<UnlockDisplayCandidate<std::size_t>> candidates;
    for (std::size_t i = 0; i < panels_.size(); ++i) {
        candidates.push_back({i, panels_[i]->displayName().toStdString()});
    }
    const auto panelFor = [this](QScreen* screen) -> std::optional<std::size_t> {
        if (!screen || screen->name().isEmpty()) return std::nullopt;
        for (std::size_t i = 0; i < panels_.size(); ++i) {
            if (panels_[i]->displayName() == screen->name() && panels_[i]->displayId()) return i;
        }
        return std::nullopt;
    };
    const auto options = services_.options();
    std::optional<std::string_view> preferredName;
    if (options.unlockDisplayName && !options.unlockDisplayName->empty()) preferredName = *options.unlockDisplayName;
    const auto chosen =
        UnlockDisplayPolicy::choose(candidates, preferredName, panelFor(QGuiApplication::screenAt(QCursor::pos())),
                                    panelFor(QGuiApplication::primaryScreen()));
    return chosen ? panels_[*chosen].get() : nullptr;
}

void LockDisplayCoverage::activate(LockScreenPanel* panel, LockScreenPanel* source) {
    if (!panel || panel == activePanel_) return;
    if (!source) source = activePanel_;
    if (source) {
        panel->adoptInput(*source);
        source->setActive(false);
        source->clearInput();
    }
    activePanel_ = panel;
    panel->setInputsEnabled(host_.inputsTakeInput());
    panel->setActive(true);
    host_.inputMoved(*panel);
    if (host_.fingerprintPromptOpen()) return;
    panel->window()->raise();
    panel->window()->activateWindow();
    focusActiveInput();
}

void LockDisplayCoverage::focusActiveInput() {
    if (!activePanel_) return;
    LockWindow* window = activePanel_->window();
    if (!window->isActiveWindow()) {
        window->raise();
        window->activateWindow();
    }
    QWidget* target = nullptr;
    if (activePanel_->pinInput() && !activePanel_->pinInput()->isHidden()) {
        target = activePanel_->pinInput();
    } else if (activePanel_->showsRecovery()) {
        target = activePanel_->recoveryField();
    } else {
        target = activePanel_->passwordField();
    }
    if (target && target->isEnabled() && window->focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
}

void LockDisplayCoverage::observeDisplays(bool observe) {
    if (observe == observesDisplayChanges_) return;
    observesDisplayChanges_ = observe;
    for (auto& connection : displayConnections_) disconnect(connection);
    displayConnections_.clear();
    reconcileDeferred_ = false;
    reconcileRetryMs_ = 50;
    reconcileRetryTimer_.reset();
    if (!observe) return;
    auto* app = qGuiApp;
    const auto watchScreen = [this](QScreen* screen) {
        displayConnections_.push_back(
            connect(screen, &QScreen::geometryChanged, this, [this] { scheduleReconcile(); }));
    };
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    displayConnections_.push_back(connect(app, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* s) {
        watchScreen(s);
        scheduleReconcile();
    }));
    displayConnections_.push_back(
        connect(app, &QGuiApplication::screenRemoved, this, [this](QScreen*) { scheduleReconcile(); }));
    displayConnections_.push_back(
        connect(app, &QGuiApplication::primaryScreenChanged, this, [this](QScreen*) { scheduleReconcile(); }));
}

QList<QScreen*> LockDisplayCoverage::screens() const {
    return services_.screens ? services_.screens() : QGuiApplication::screens();
}

void LockDisplayCoverage::scheduleReconcile() {
    // Qt reports one change as several signals, some while it is still
    // updating its screen list; act once, after it has settled.
    if (reconcileScheduled_) return;
    reconcileScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        reconcileScheduled_ = false;
        reconcile();
    });
}

void LockDisplayCoverage::reconcile() {
    if (!observesDisplayChanges_) return;
    std::vector<QScreen*> screens;
    for (QScreen* screen : this->screens()) {
        if (!screen->geometry().isEmpty()) screens.push_back(screen);
    }
    if (screens.empty()) {
        if (!reconcileDeferred_) log("display reconciliation deferred: no screens");
        reconcileDeferred_ = true;
        // Backs off to a few seconds: a closed lid can last all night.
        reconcileRetryTimer_ =
            timers_.start(std::chrono::milliseconds(reconcileRetryMs_), false, [this] { reconcile(); });
        reconcileRetryMs_ = std::min(reconcileRetryMs_ * 2, 3200);
        return;
    }
    if (reconcileDeferred_) log("display reconciliation resumed: screens are back");
    reconcileDeferred_ = false;
    reconcileRetryMs_ = 50;

    std::map<DisplayId, QScreen*> byId;
    bool invalid = false;
    for (QScreen* screen : screens) {
        const auto id = displayIdOf(screen);
        if (!id || !byId.emplace(*id, screen).second) invalid = true;
    }
    DisplayIdSet existing;
    for (auto& panel : panels_) {
        if (!panel->displayId() || !existing.insert(*panel->displayId()).second) invalid = true;
    }
    bool rebuild = false;
    if (invalid) {
        log("display reconciliation fallback: invalid display identifiers");
        rebuild = true;
    } else {
        DisplayIdSet current;
        for (auto& [id, screen] : byId) current.insert(id);
        const auto delta = DisplayTopology::delta(existing, current);
        for (DisplayId id : delta.added) {
            panels_.push_back(makePanel(byId[id]));
            log("covered newly connected display: " + std::to_string(id));
        }
        if (!activePanel_) {
            if (auto* first = preferredPanel()) {
                log("first display connected while locked; placing the passcode input");
                activate(first, nullptr);
            }
        }
        bool classChanged = false;
        for (auto& panel : panels_) {
            if (!panel->displayId() || !delta.retained.count(*panel->displayId())) continue;
            QScreen* screen = byId[*panel->displayId()];
            panel->window()->coverScreen(screen);
            if (panel->window()->builtCompact() != isCompactScreen(screen->geometry().height())) classChanged = true;
        }
        if (classChanged) {
            log("display resolution class changed; rebuilding lock windows");
            rebuild = true;
        } else {
            std::unique_ptr<LockScreenPanel> removedActive;
            for (auto it = panels_.begin(); it != panels_.end();) {
                if ((*it)->displayId() && delta.removed.count(*(*it)->displayId())) {
                    (*it)->window()->hide();
                    if (it->get() == activePanel_) removedActive = std::move(*it);
                    it = panels_.erase(it);
                } else {
                    ++it;
                }
            }
            if (removedActive) {
                activePanel_ = nullptr;
                if (auto* next = preferredPanel()) {
                    log("active display removed; moving the passcode input");
                    activate(next, removedActive.get());
                }
            }
        }
    }
    if (rebuild) {
        this->rebuild();
        host_.windowsRebuilt();
    }
    host_.displaysReconciled();
}

void LockDisplayCoverage::startWindowGuard() {
    if (!services_.windowGuard) return;
    QPointer<LockDisplayCoverage> self(this);
    services_.windowGuard->setListener([self](const LockWindowGuard::Repair& repair) {
        if (self) self->windowsRepaired(repair);
    });
}

void LockDisplayCoverage::stopWindowGuard() {
    // Before the windows are hidden, or the guard would show them again.
    if (!services_.windowGuard) return;
    services_.windowGuard->stop();
    services_.windowGuard->setListener({});
}

bool LockDisplayCoverage::keepCovering() {
    watchPaint();
    if (!services_.windowGuard) return false;
    std::vector<LockWindowGuard::KeptWindow> kept;
    for (auto& panel : panels_) {
        const QRect f = panel->window()->nativeFrame();
        kept.push_back({panel->window()->winId(), {f.x(), f.y(), f.width(), f.height()}});
    }
    if (!services_.windowGuard->keep(std::move(kept))) return false;
    services_.windowGuard->enforce();
    return true;
}

void LockDisplayCoverage::windowsRepaired(const LockWindowGuard::Repair& repair) {
    if (!session_.isLocked()) return;
    if (!repair.destroyed.empty()) {
        // Only a new window covers that display again; the rebuild keeps the
        // active display and carries what was typed.
        log("lock window destroyed by another program; rebuilding lock windows");
        rebuild();
        host_.windowsRebuilt();
    }
    host_.windowsRepaired(repair);
}

void LockDisplayCoverage::closeWindows() {
    for (auto& panel : panels_) panel->window()->hide();
    activePanel_ = nullptr;
    panels_.clear();
}

void LockDisplayCoverage::startClock() {
    for (auto& panel : panels_) panel->updateClock();
    clockTimer_ = timers_.start(std::chrono::seconds(1), true, [this] {
        // The clock's words change once a minute, and only they are drawn again then.
        for (auto& panel : panels_) {
            panel->updateClock();
        }
        // Another program can draw over any window (through the root with
        // IncludeInferiors): where nothing tells where, the whole lock is put
        // back every second, so nothing painted over it stays.
        if (!paintWatched_) reshowWindows();
    });
}

void LockDisplayCoverage::startPaintWatch() {
    if (!services_.paintWatch) return;
    QPointer<LockDisplayCoverage> self(this);
    services_.paintWatch->setListener([self](const std::vector<LockPaintWatch::DrawnOver>& areas) {
        if (self && self->session_.isLocked()) self->reshow(areas);
    });
    services_.paintWatch->setOwnDrawing(
        [self](LockPaintWatch::NativeWindow window, const LockPaintWatch::Rect& area) -> std::vector<std::uint32_t> {
            if (!self) return {};
            for (auto& panel : self->panels_) {
                if (panel->window()->winId() == window)
                    return panel->window()->ownDrawing({area.x, area.y, area.width, area.height});
            }
            return {};
        });
    watchPaint();
}

void LockDisplayCoverage::watchPaint() {
    if (!services_.paintWatch || !session_.isLocked()) return;
    std::vector<LockPaintWatch::Watched> watched;
    for (auto& panel : panels_) {
        const QRect f = panel->window()->nativeFrame();
        watched.push_back({panel->window()->winId(), {f.x(), f.y(), f.width(), f.height()}});
    }
    paintWatched_ = services_.paintWatch->watch(watched);
}

void LockDisplayCoverage::stopPaintWatch() {
    // Before the windows go: the watch holds their ids.
    paintWatched_ = false;
    if (!services_.paintWatch) return;
    services_.paintWatch->stop();
    services_.paintWatch->setListener({});
    services_.paintWatch->setOwnDrawing({});
}

void LockDisplayCoverage::stopClock() {
    clockTimer_.reset();
}

namespace {

void repaintWhole(QWidget* window) {
    window->update();
    // Qt leaves an opaque child out of its parent's repaint, and the
    // background, the clock and the field are opaque: each is asked
    // itself, so that every pixel of the window reaches the screen again.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->isVisible()) child->update();
    }
}

}  // namespace

void LockDisplayCoverage::repaintWindows() {
    for (auto& panel : panels_) repaintWhole(panel->window());
}

void LockDisplayCoverage::raiseWindows() {
    for (auto& panel : panels_) {
        if (panel->window()->isVisible()) panel->window()->raise();
    }
}

void LockDisplayCoverage::reshowWindows() {
    for (auto& panel : panels_) {
        LockWindow* window = panel->window();
        if (!window->isVisible()) continue;
        QBackingStore* store = window->backingStore();
        QWindow* native = window->windowHandle();
        if (!store || !native || store->size().isEmpty()) {
            repaintWhole(window);
            continue;
        }
        store->flush(QRegion(QRect(QPoint(0, 0), store->size())), native);
    }
}

void LockDisplayCoverage::reshow(const std::vector<LockPaintWatch::DrawnOver>& areas) {
    if (std::any_of(areas.begin(), areas.end(), [](const auto& drawn) { return drawn.unshown; })) {
        // Another program took a window's drawing off the screen, and what
        // is under it shows: a new window is shown as the server shows any.
        log("lock window taken off the screen by another program; rebuilding lock windows");
        rebuild();
        host_.windowsRebuilt();
        LockWindowGuard::Repair repair;
        repair.remapped = true;
        host_.windowsRepaired(repair);
        return;
    }
    for (auto& panel : panels_) {
        LockWindow* window = panel->window();
        QRegion region;
        const qreal ratio = window->devicePixelRatioF();
        for (const auto& drawn : areas) {
            if (drawn.window != window->winId()) continue;
            // The server's pixels to the window's own, rounded outwards.
            const QRectF area(drawn.area.x / ratio, drawn.area.y / ratio, drawn.area.width / ratio,
                              drawn.area.height / ratio);
            region += area.toAlignedRect();
        }
        if (region.isEmpty() || !window->isVisible()) continue;
        QBackingStore* store = window->backingStore();
        QWindow* native = window->windowHandle();
        if (!store || !native || store->size().isEmpty()) {
            repaintWhole(window);
            continue;
        }
        store->flush(region, native);
    }
}

bool LockDisplayCoverage::windowsIntact() {
    return !services_.windowGuard || !session_.isLocked() || services_.windowGuard->isIntact();
}

std::uint64_t LockDisplayCoverage::inputWindow() const {
    if (activePanel_) return activePanel_->window()->winId();
    return panels_.empty() ? 0 : panels_[0]->window()->winId();
}

}  // namespace tarnwick
