#include "Controls/DimLogic.h"

namespace tarnwick::DimLogic {

std::vector<float> fadeLevels(float from, float to, int steps) {
    if (steps < 1) return {to};
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(steps));
    for (int i = 1; i <= steps; ++i) {
        float t = 1.0f - static_cast<float>(i) / static_cast<float>(steps);
        out.push_back(from + (to - from) * (1.0f - t * t));
    }
    return out;
}

}  // namespace tarnwick::DimLogic
