#pragma once
// A QCoreApplication for tests that need an event loop, made once for the
// process and only when no application exists yet. Header-only, so the
// test-support library itself needs no Qt.

#include <QCoreApplication>

namespace tarnwick::test {

inline void ensureQtApplication() {
    if (QCoreApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "tarnwick_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

}  // namespace tarnwick::test
