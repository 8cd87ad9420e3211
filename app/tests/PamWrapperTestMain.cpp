// A test program whose owner authentication goes through the real PAM
// library under pam_wrapper: pam_matrix checks passwords from a file of the
// test's own, so no test touches the machine's accounts. The wrapper must be
// loaded before anything else, so the program re-executes itself once with it
// preloaded. Password of "owner" for the "tarnwick" service: "correct horse".

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (const char* on = ::getenv("PAM_WRAPPER"); !on || std::string(on) != "1") {
        char folder[] = "/tmp/tarnwick-pam-XXXXXX";
        if (!::mkdtemp(folder)) return 2;
        const fs::path dir = folder;
        const fs::path passdb = dir / "passdb";
        std::ofstream(passdb) << "owner:correct horse:tarnwick\n";
        const std::string module = std::string(PAM_MATRIX_PATH) + " passdb=" + passdb.string() + "\n";
        for (const char* name : {"tarnwick", "other"})
            std::ofstream(dir / name) << "auth required " << module << "account required " << module;
        ::setenv("PAM_WRAPPER", "1", 1);
        ::setenv("PAM_WRAPPER_SERVICE_DIR", folder, 1);
        ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        ::setenv("LD_PRELOAD", PAM_WRAPPER_PATH, 1);
        std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
        ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        ::setenv("TARNWICK_PAM_TEST_DIR", folder, 1);
        ::execv("/proc/self/exe", argv);
        return 2;
    }
    // Programs the tests start (the hook) run without the wrapper.
    ::unsetenv("LD_PRELOAD");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (const char* dir = ::getenv("TARNWICK_PAM_TEST_DIR")) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return status;
}
