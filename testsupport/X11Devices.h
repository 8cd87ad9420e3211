#pragma once
// The XInput 2 keyboards of an X server, as an attacker on the display sees
// them: the server's own keyboard (a slave device) and the master keyboards.

#include <X11/Xlib.h>

#include <map>
#include <string>

namespace tarnwick::test {

struct XInputKeyboards {
    int keyboard = 0;        // the server's own keyboard; 0 when there is none
    int keyboardMaster = 0;  // the master it is attached to; 0 while it floats
    std::map<std::string, int> masters;  // master keyboards by name

    int master(const std::string& name) const {
        const auto it = masters.find(name);
        return it == masters.end() ? 0 : it->second;
    }
};

XInputKeyboards xinputKeyboards(Display* display);

}  // namespace tarnwick::test
