#pragma once
// Whole-file reads and writes for files we own.
//
// writeFileAtomically: a temporary file is created in the same folder with the
// final mode already set (never wider for a moment, whatever the umask), the
// bytes are written and fsynced, the file is renamed over the target and the
// folder is fsynced. A reader sees the old file or the whole new one, never a
// part. Throws std::system_error; on failure the temporary file is removed and
// the old file is untouched.
//
// readFileCapped: reads at most `maxBytes`; a larger file is reported as
// tooLarge without reading it, so a hostile or corrupt file cannot make us
// allocate without bound.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

void writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

struct FileReadResult {
    enum class Status { ok, missing, tooLarge, error };
    Status status = Status::error;
    std::string data;  // the contents when ok
    int error = 0;     // errno when status is error

    bool ok() const { return status == Status::ok; }
};

FileReadResult readFileCapped(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace tarnwick
