#include "SecretStore.h"

namespace tarnwick {

SecretStoreError::SecretStoreError(Kind kind, const std::string& detail)
    : std::runtime_error(std::string(name(kind)) + (detail.empty() ? "" : ": " + detail)), kind_(kind) {}

const char* SecretStoreError::name(Kind kind) {
    switch (kind) {
        case Kind::unavailable:
            return "unavailable";
        case Kind::locked:
            return "locked";
        case Kind::failed:
            return "failed";
        case Kind::noKeyring:
            return "no keyring";
        case Kind::noService:
            return "no service";
    }
    return "failed";
}

}  // namespace tarnwick
