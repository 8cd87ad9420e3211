#pragma once
// The focused text field of the active window, read over AT-SPI (plain D-Bus
// calls on the accessibility bus the session bus names). Each poll walks from
// the registry's applications to the active window and down to its focused
// element, on a worker thread, within 0.1 s all told and with at most one read
// in flight. No accessibility bus, an application that does not answer in
// time, or no focused element: unfocused. Main thread only.

#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <memory>

#include "TextFocusSource.h"

namespace tarnwick {

class AtspiTextFocusSource : public TextFocusSource {
public:
    AtspiTextFocusSource();
    ~AtspiTextFocusSource() override;
    AtspiTextFocusSource(const AtspiTextFocusSource&) = delete;
    AtspiTextFocusSource& operator=(const AtspiTextFocusSource&) = delete;

    void start() override;
    void stop() override;
    bool isRunning() const override { return timer_.isActive(); }

    // One reading, blocking up to the time limit (the worker's step; also
    // for tests).
    static TextInputFocus readNow();

private:
    void poll();

    QThreadPool pool_;
    QObject context_;
    QTimer timer_;
    bool reading_ = false;
    unsigned generation_ = 0;
};

}  // namespace tarnwick
