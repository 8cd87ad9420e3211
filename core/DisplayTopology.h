#pragma once
// What changed between the displays that carry lock windows and the displays that exist now.
// Pure and stateless; callable from any thread.

#include <cstdint>
#include <set>

namespace tarnwick {

// An opaque display identifier (a RandR output id on X11). Only equality and order matter.
using DisplayId = std::uint32_t;
using DisplayIdSet = std::set<DisplayId>;

struct DisplayTopologyDelta {
    DisplayIdSet added;     // exists now, has no lock window yet
    DisplayIdSet removed;   // has a lock window, no longer exists
    DisplayIdSet retained;  // in both

    bool operator==(const DisplayTopologyDelta&) const = default;
};

namespace DisplayTopology {

// `existing`: the displays that carry lock windows; `current`: the displays reported now.
DisplayTopologyDelta delta(const DisplayIdSet& existing, const DisplayIdSet& current);

}  // namespace DisplayTopology

}  // namespace tarnwick
