#pragma once
// The desktop's natural-scrolling setting (the touchpad's "natural-scroll" key
// of the desktop's settings), read through gsettings without a shell. value()
// never blocks: it answers the last reading and starts a fresh one in the
// background when none is running. Before the first answer, and where the
// program or the key is missing, the setting counts as on. Main thread only.

#include <QProcess>
#include <QString>
#include <memory>

namespace tarnwick {

class GSettingsNaturalScrolling {
public:
    // program empty: gsettings from PATH.
    explicit GSettingsNaturalScrolling(QString program = {});
    ~GSettingsNaturalScrolling();
    GSettingsNaturalScrolling(const GSettingsNaturalScrolling&) = delete;
    GSettingsNaturalScrolling& operator=(const GSettingsNaturalScrolling&) = delete;

    bool value();

private:
    QString program_;
    bool value_ = true;
    std::unique_ptr<QProcess> process_;
};

}  // namespace tarnwick
