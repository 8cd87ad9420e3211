// The user defaults file as the application reads it at start-up: whatever the
// file holds, every typed read answers (a value or nothing) without throwing,
// and a file that is not a JSON object reads as empty.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "linux/FileDefaults.h"

using namespace tarnwick;

namespace {

// One scratch file for the whole run, in memory where the system offers it,
// removed with its folder when the run ends.
struct Scratch {
    std::filesystem::path folder;
    std::filesystem::path file;
    Scratch() {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string name = (base / "tarnwick-fuzz-defaults-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        folder = name;
        file = folder / "defaults.json";
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const std::filesystem::path& scratchFile() {
    static const Scratch scratch;
    return scratch.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const FileDefaults defaults(scratchFile());
    // Keys the application reads, and the kinds it reads them as.
    for (const char* key : {"lockShortcuts", "lockShortcutKeyCode", "pinLength", "lockTitle", "blurLevel",
                            "backgroundMediaBookmark", "useTouchID", ""}) {
        (void)defaults.value(key);
        (void)defaults.boolValue(key);
        (void)defaults.integer(key);
        (void)defaults.number(key);
        (void)defaults.string(key);
        (void)defaults.data(key);
        (void)defaults.dictionary(key);
    }
    return 0;
}
