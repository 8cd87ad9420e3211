#pragma once
// The one current set of alert preferences for the whole application, kept in
// the user defaults as JSON data under "alerts.preferences". Read once at
// construction (bad or missing data gives the defaults, bad fields their own
// defaults); every change to a different value is written at once and
// announced with `changed`. GUI thread only.

#include <QObject>

#include "Alerts/AlertPreferences.h"
#include "Defaults.h"

namespace tarnwick {

class AlertSettingsStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kKey = "alerts.preferences";

    explicit AlertSettingsStore(Defaults& defaults);

    const AlertPreferences& preferences() const { return preferences_; }
    // An equal value changes and writes nothing.
    void setPreferences(const AlertPreferences& preferences);

signals:
    void changed();

private:
    Defaults& defaults_;
    AlertPreferences preferences_;
};

}  // namespace tarnwick
