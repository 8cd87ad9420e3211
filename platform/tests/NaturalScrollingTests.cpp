// The natural-scrolling setting answers at once and follows what the desktop's
// settings program prints, on by default and when it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <fstream>

#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "linux/GSettingsNaturalScrolling.h"

namespace tarnwick {
namespace {

QString script(const test::TempFolder& folder, const char* name, const std::string& body) {
    const auto path = folder.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return QString::fromStdString(path.string());
}

bool settlesTo(GSettingsNaturalScrolling& s, bool expected) {
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (s.value() == expected) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

TEST(NaturalScrolling, FollowsTheDesktopSettingAndIsOnWhenItCannotBeRead) {
    test::ensureQtApplication();
    test::TempFolder folder;
    GSettingsNaturalScrolling off(script(folder, "off", "[ \"$3\" = natural-scroll ] && echo false"));
    EXPECT_TRUE(off.value()) << "on until the first answer";
    EXPECT_TRUE(settlesTo(off, false));

    GSettingsNaturalScrolling failing(script(folder, "fail", "echo false; exit 1"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(failing.value());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    GSettingsNaturalScrolling missing(QString::fromStdString((folder.path() / "absent").string()));
    EXPECT_TRUE(settlesTo(missing, true));
}

}  // namespace
}  // namespace tarnwick
