#include "X11Devices.h"

#include <X11/extensions/XInput2.h>

namespace tarnwick::test {

XInputKeyboards xinputKeyboards(Display* display) {
    XInputKeyboards found;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const std::string name = info[i].name;
        if (info[i].use == XIMasterKeyboard) found.masters[name] = info[i].deviceid;
        const bool slave = info[i].use == XISlaveKeyboard || info[i].use == XIFloatingSlave;
        if (slave && name.find("XTEST") == std::string::npos && name.find("keyboard") != std::string::npos) {
            found.keyboard = info[i].deviceid;
            found.keyboardMaster = info[i].use == XISlaveKeyboard ? info[i].attachment : 0;
        }
    }
    if (info) XIFreeDeviceInfo(info);
    return found;
}

}  // namespace tarnwick::test
