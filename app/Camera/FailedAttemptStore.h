#pragma once
// The folder of failed-attempt photos ("failed-attempts" in the support
// folder) and the photos in it.
//
// A photo is a regular file whose name is not hidden and whose extension,
// lower-cased, is "jpg"; nothing else in the folder is listed, counted or
// deleted, and a link is never followed. Newest first means by creation
// time (the file's birth time where the file system keeps one, else its
// modification time); an entry whose time cannot be read sorts last, and
// equal times go by name, later names first.
//
// Stateless; any thread, as long as the environment does not change.
// Failures throw std::system_error whose what() is the file system's error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Iso8601.h"

namespace tarnwick::FailedAttemptStore {

// Creates the folder (0700, with missing parents) when it is not there.
std::filesystem::path directory();

// The newest photos, at most `limit`; empty when the folder cannot be made
// or listed.
std::vector<std::filesystem::path> recentPhotos(std::size_t limit);

// "2025-03-01T09-05-03.007Z.jpg" for a photo saved at 09:05:03.007 UTC.
std::string fileName(Date savedAt);

// Writes the JPEG atomically, 0600, named for `savedAt`; answers its path.
std::filesystem::path save(const std::vector<std::uint8_t>& jpeg, Date savedAt);

// Deletes every photo after the newest `maxPhotos`. Throws when the folder
// cannot be listed; a deletion that fails is skipped.
void prune(std::size_t maxPhotos);

}  // namespace tarnwick::FailedAttemptStore
