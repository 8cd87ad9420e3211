#include "Storage/LockState.h"

#include <exception>

#include "AtomicFile.h"
#include "Storage/SupportFolder.h"

namespace tarnwick::LockState {

std::filesystem::path markerURL() {
    return SupportFolder::path() / "locked";
}

void mark() {
    SupportFolder::ensureExists();
    try {
        writeFileAtomically(markerURL(), {}, 0600);
    } catch (const std::exception&) {
        // No marker only means no re-lock after a crash.
    }
}

void clear() {
    std::error_code ignored;
    std::filesystem::remove(markerURL(), ignored);
}

}  // namespace tarnwick::LockState
