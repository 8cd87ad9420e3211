#pragma once
// Shared set-up of the shell tests: an offscreen Qt application and the
// in-memory platform, made once for the process (the application's
// process-wide services bind to them on first use), and a fixture that points
// the support folder at a fresh temporary folder and empties the defaults.

#include <QCoreApplication>
#include <fstream>
#include <string>
#include <vector>

#include "Logging/AppLog.h"
#include "Platform.h"
#include "Settings/NotificationCenter.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryGlobalHotKeys.h"
#include "memory/MemoryLoginItem.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySessionLock.h"

namespace tarnwick::test {

inline Platform& platform() {
    return Platform::current();
}
inline MemoryGlobalHotKeys& memoryHotKeys() {
    return static_cast<MemoryGlobalHotKeys&>(*platform().hotKeys);
}
inline MemorySessionLock& memorySessionLock() {
    return static_cast<MemorySessionLock&>(*platform().sessionLock);
}
inline MemoryPowerAssertions& memoryPower() {
    return static_cast<MemoryPowerAssertions&>(*platform().power);
}
inline MemoryLoginItem& memoryLoginItem() {
    return static_cast<MemoryLoginItem&>(*platform().loginItem);
}

class ShellTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        platform().defaults->removeAll();
        memorySessionLock().reading = false;
        memoryPower().failWithStatus = 0;
        NotificationCenter::shared().reset();
    }

    // The log's lines, without their date prefix.
    static std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::ifstream in(AppLog::fileURL());
        for (std::string line; std::getline(in, line);) {
            auto pos = line.find("] ");
            out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
        }
        return out;
    }
    static int countLog(const std::string& text) {
        int n = 0;
        for (const auto& l : logLines()) n += l == text;
        return n;
    }
};

}  // namespace tarnwick::test
