#pragma once
// The levels of a display fade: fast at first, slow at the end, ending
// exactly at the target.

#include <vector>

namespace tarnwick::DimLogic {

// With fewer than one step, just {to}. Otherwise step i of n is
// from + (to - from) * (1 - (1 - i/n)^2), in float arithmetic.
std::vector<float> fadeLevels(float from, float to, int steps);

}  // namespace tarnwick::DimLogic
