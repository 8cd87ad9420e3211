#pragma once
// Small pieces the iPhone, Agents and Alerts pages share on top of the
// settings form: the icon names of their row symbols, dimmed labels, a row
// with a label and a trailing control whose parts stay reachable.
// GUI thread only.

#include <unicode/calendar.h>

#include <QLabel>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "Settings/SettingsForm.h"

namespace tarnwick {

QString qs(const std::string& text);
// The freedesktop icon name for one of the pages' symbol names; none for a
// symbol without one (the row then has no icon).
std::optional<std::string> paneSymbol(const std::string& symbol);
// A label in the secondary (dimmed) text colour.
void dim(QLabel* label);
// The user's calendar and time zone; a Gregorian calendar in UTC where ICU
// cannot make it, never none.
std::unique_ptr<icu::Calendar> currentCalendar();

}  // namespace tarnwick
