#pragma once
// The focused text field of the active window, read over AT-SPI (plain D-Bus
// calls on the accessibility bus the session bus names). Each poll walks from
// the registry's applications to the active window and down to its focused
// element, on a worker thread, within 0.1 s all told and with at most one read
// in flight. No accessibility bus, an application that does not answer in
// time, or no focused element: unfocused. Main thread only.

#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>

#include "TextFocusSource.h"

namespace tarnwick {

class AtspiTextFocusSource : public TextFocusSource {
public:
    // What paces the polls: Qt's timer in the application; a test hands in
    // one whose time it moves itself, so that a poll's period is exact.
    class Ticker {
    public:
        virtual ~Ticker() = default;
        // Calls onTick every period until stopped; a start while running
        // begins the period again.
        virtual void start(std::chrono::milliseconds period) = 0;
        virtual void stop() = 0;
        virtual bool isActive() const = 0;
        std::function<void()> onTick;
    };
    AtspiTextFocusSource();
    explicit AtspiTextFocusSource(std::unique_ptr<Ticker> ticker);
    ~AtspiTextFocusSource() override;
    AtspiTextFocusSource(const AtspiTextFocusSource&) = delete;
    AtspiTextFocusSource& operator=(const AtspiTextFocusSource&) = delete;

    void start() override;
    void stop() override;
    bool isRunning() const override { return ticker_->isActive(); }

    // One reading, blocking up to the time limit (the worker's step; also
    // for tests).
    static TextInputFocus readNow();

private:
    void poll();

    QThreadPool pool_;
    QObject context_;
    std::unique_ptr<Ticker> ticker_;
    bool reading_ = false;
    unsigned generation_ = 0;
};

}  // namespace tarnwick
