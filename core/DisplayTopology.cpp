#include "DisplayTopology.h"

#include <algorithm>
#include <iterator>

namespace tarnwick::DisplayTopology {

DisplayTopologyDelta delta(const DisplayIdSet& existing, const DisplayIdSet& current) {
    DisplayTopologyDelta d;
    std::ranges::set_difference(current, existing, std::inserter(d.added, d.added.end()));
    std::ranges::set_difference(existing, current, std::inserter(d.removed, d.removed.end()));
    std::ranges::set_intersection(existing, current, std::inserter(d.retained, d.retained.end()));
    return d;
}

}  // namespace tarnwick::DisplayTopology
