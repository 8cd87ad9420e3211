#pragma once
// Owned by no target: scanned as part of whoever includes it.
struct LockControl {};
