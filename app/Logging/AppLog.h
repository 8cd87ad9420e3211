#pragma once
// The application's one text log: "tarnwick.log" in the support folder, one
// line per call, "[YYYY-MM-DD hh:mm:ss +0000] message\n" in UTF-8. No levels,
// no buffering: the line is in the file when write returns.
//
// Once the file has reached 1,000,000 bytes it is moved aside to
// "tarnwick.log.1" (replacing an older one) before the next line is written,
// so at most two files exist. A new file is created with mode 0600 whatever
// the umask; a file whose mode the user changed keeps it. A deleted support
// folder is recreated (0700) by the next line.
//
// Control characters in the message (CR, LF, tab, the other C0 codes, DEL and
// the C1 codes) and bytes that are not UTF-8 are written as escapes ("\n",
// "\r", "\t", "\xNN", "\u0085"), so text that came from outside cannot start
// a line of its own. Other text, non-ASCII included, is written unchanged.
//
// Thread safety: write may be called from any thread and from several
// processes at once (a second start beside the running app). It keeps no
// state; each line goes out in one append-mode write, so concurrent lines
// never interleave. Each call holds an exclusive flock on the log file across
// the size check, the move aside and the append, and moves the file only while
// it is still the one at the path, so two writers that both find it full
// cannot move the new, short file over the full one. The lock is waited for at
// most a second; past that the line is appended without it and without
// rotating.
// Every failure is silent: write never throws and never reports anything.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Iso8601.h"

namespace tarnwick {

namespace AppLog {

inline constexpr std::uint64_t kRotationBytes = 1'000'000;

// SupportFolder::path() / "tarnwick.log".
std::filesystem::path fileURL();

// Appends one line with the current time.
void write(std::string_view message);

// The exact bytes write appends for `message` at `now`.
std::string line(std::string_view message, Date now);

}  // namespace AppLog

namespace LogRotation {

// When `file` exists and holds at least `maxBytes` bytes, removes the file
// named `file` + ".1" and moves `file` there, under the same lock as write and
// only if the file measured is still the one at `file`. Every error is ignored.
void rotateIfNeeded(const std::filesystem::path& file, std::uint64_t maxBytes);

}  // namespace LogRotation

}  // namespace tarnwick
