#pragma once
// What the processor offers beyond the baseline the program is built for,
// asked once: byte loops choose a wider path by it.

namespace tarnwick {

inline bool hasAvx2() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
#else
    return false;
#endif
}

}  // namespace tarnwick
