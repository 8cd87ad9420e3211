#pragma once
// A share that stops answering, for tests (see HangingShare.c): the files of
// `source` served read-only at `mountPoint`, until told to hang every call or
// only reads. Letting it go (at the latest as it is destroyed) kills the file
// system, which ends every call still waiting on it with an error, and
// detaches the mount: no test leaves a mount or a process stuck on it.
// Needs root (or a user allowed to mount FUSE file systems).

#include <filesystem>

#include "ChildProcesses.h"

namespace tarnwick::test {

class HangingShare : public ChildProcess {
public:
    HangingShare() = default;
    ~HangingShare() { release(); }
    // Mounted and answering; false when FUSE cannot be used here.
    bool mount(const std::filesystem::path& source, const std::filesystem::path& mountPoint);
    void hangEverything();
    void hangReads();
    void release();

private:
    std::filesystem::path mountPoint_;
};

}  // namespace tarnwick::test
