#pragma once
// Erasure of everything the application stored on disk, for "delete
// everything". The support folder holds the password record, the marker, the
// log, the failed-attempt photos and the bridge socket, so removing it removes
// all of them; the legacy folder of older versions goes too.
//
// What lives outside these folders (secrets in the Secret Service, settings,
// the paired phone) is erased by its own owner in the delete-everything
// sequence; LegacyFaceData.h covers the face-unlock leftovers.

namespace tarnwick::TarnwickData {

// Removes the support folder and then the legacy folder with everything
// inside; a folder that is absent is skipped and every error is ignored. A
// symbolic link in their place is removed, never followed. Never throws.
// Log lines written afterwards recreate the support folder and a new log.
void eraseStoredFiles();

}  // namespace tarnwick::TarnwickData
