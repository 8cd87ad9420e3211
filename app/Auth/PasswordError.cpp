#include "Auth/PasswordError.h"

namespace tarnwick {

const char* PasswordError::what() const noexcept {
    switch (kind_) {
        case Kind::randomBytesFailed:
            return "Couldn't generate secure random data.";
    }
    return "Couldn't generate secure random data.";
}

}  // namespace tarnwick
