#pragma once
// Short feedback sounds by name ("Tink", "Glass"). Playing never blocks and
// never fails loudly: a sound that cannot be played is skipped. GUI thread.

#include <string>

namespace tarnwick {

class SystemSounds {
public:
    virtual ~SystemSounds() = default;
    virtual void play(const std::string& name) = 0;
};

}  // namespace tarnwick
