#pragma once
// PAM wrapped for a whole test process: pam_wrapper reads its service files
// from a folder of our own, and their pam_matrix module checks passwords from
// a test file, so no test touches the machine's accounts. The account "owner"
// has the password "correct horse" for the service "tarnwick" (and for
// "other-service", which pam_matrix's account step refuses it).
//
// The wrapper must be loaded before anything else, so main() calls
// reexecUnderPamWrapper() first: it re-executes the program once with the
// wrapper preloaded and only returns in that second run (or on failure).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::test {

// True in the wrapped run; false when the re-execution could not be done.
inline bool reexecUnderPamWrapper(char** argv, const char* wrapperLibrary, const char* matrixModule) {
    namespace fs = std::filesystem;
    if (const char* on = ::getenv("PAM_WRAPPER"); on && std::string(on) == "1") return true;
    char folder[] = "/tmp/tarnwick-pam-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    const fs::path dir = folder;
    const fs::path passdb = dir / "passdb";
    std::ofstream(passdb) << "owner:correct horse:tarnwick\n";
    const std::string module = std::string(matrixModule) + " passdb=" + passdb.string() + "\n";
    std::ofstream(dir / "tarnwick") << "auth required " << module << "account required " << module;
    // PAM reads "other" whenever a service's own file lacks a stack.
    for (const char* name : {"other-service", "other"})
        std::ofstream(dir / name) << "auth required " << module << "account required " << module;
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", folder, 1);
    // This release reads the uid_wrapper name of the switch; sanitizers refuse deep binding.
    ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    ::setenv("LD_PRELOAD", wrapperLibrary, 1);
    std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    ::setenv("TARNWICK_PAM_TEST_DIR", folder, 1);
    ::execv("/proc/self/exe", argv);
    return false;
}

// The folder the wrapped run was given, removed at its end.
inline void removePamWrapperFiles() {
    if (const char* dir = ::getenv("TARNWICK_PAM_TEST_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace tarnwick::test
