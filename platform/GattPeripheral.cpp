#include "GattPeripheral.h"

namespace tarnwick {

const char* gattPowerStateName(GattPowerState state) {
    switch (state) {
        case GattPowerState::unknown:
            return "unknown";
        case GattPowerState::resetting:
            return "resetting";
        case GattPowerState::unsupported:
            return "unsupported";
        case GattPowerState::unauthorized:
            return "unauthorized";
        case GattPowerState::poweredOff:
            return "poweredOff";
        case GattPowerState::poweredOn:
            return "poweredOn";
    }
    return "unknown";
}

}  // namespace tarnwick
