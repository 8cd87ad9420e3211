#pragma once
// The application's one text log: "tarnwick.log" in the support folder, one
// line per call, "[YYYY-MM-DD hh:mm:ss +0000] message\n" in UTF-8. No levels,
// no buffering: the line is in the file when write returns, unless another
// process holds the file right then (below).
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
// processes at once (a second start beside the running app). Each line goes
// out whole in one write(2) to the file opened for appending, under a shared
// flock on it, so lines never interleave and no line holds the file from
// another; the lines of our threads that wait for each other's writes go out
// together, in one write(2) of one of them. Only moving the file aside takes the flock exclusively (and,
// within this process, a turn that one thread takes at a time); it moves the
// file only while it is still the one at the path, so two writers that both
// find it full cannot move the new, short file over the full one.
//
// A line is in the file when write returns (written with write(2), nothing
// kept in the process), so a crash or a SIGKILL right after the call loses
// nothing, unless another process's lock on the file is in the way right then
// (it is moving the file aside, or writing a line just as the file is due to
// be moved; or it was stopped while it did). While a Writer lives
// (the program makes one for its whole run), such a line waits instead,
// handed to the Writer's thread, which appends it once the lock is free; no
// caller waits for another process's hold, and only that thread writes lines
// that wait. While lines wait, every later line of any thread goes behind
// them, so the lines of one thread keep their order.
// The thread that made the Writer (the GUI thread, which the program makes it
// on first thing) writes its own line and waits for no other thread of ours:
// when another of our threads is moving the file aside, or the file is full
// and our threads' lines are going in, its line goes into the full file, the
// one being moved aside, rather than wait. The kernel lets one write into a
// file at a time, so its write can still queue behind a write of another
// thread already under way; our other threads take their writes one at a
// time (each waits for the others'), so that is at most one write.
// At most kMaxWaitingBytes (1 MiB) wait, each line counted at its length plus
// kWaitingCostPerLine; past that, new lines are dropped until the waiting
// ones are written, then one line ("log: N lines dropped ...") says how many.
// The log is opened without waiting: a path that is a FIFO nobody reads (or
// whose reader stopped reading) loses the line at once rather than holding a
// caller. A disk that hangs holds the caller, as any write to it would.
// Without a Writer, write appends on the caller's thread and waits for
// another process's lock at most a second before appending without it.
// Every failure is silent: write never throws and never reports anything.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Iso8601.h"

namespace tarnwick {

namespace AppLog {

inline constexpr std::uint64_t kRotationBytes = 1'000'000;
// The bound on what waits for another process's hold on the file.
inline constexpr std::size_t kMaxWaitingBytes = std::size_t{1} << 20;
inline constexpr std::size_t kWaitingCostPerLine = 64;

// SupportFolder::path() / "tarnwick.log".
std::filesystem::path fileURL();

// Appends one line with the current time.
void write(std::string_view message);

// The exact bytes write appends for `message` at `now`.
std::string line(std::string_view message, Date now);

// Owns the thread that appends the lines that wait (above), from its making
// until it goes, and makes the thread that makes it the one that never waits
// for another of our threads; one at a time per process (a second one made while
// another lives takes no lines). Going, it gives the lines still waiting the
// quit's bound (kQuitBound) to land, with or without the lock, and returns
// within that bound even when the disk hangs (the thread, stuck in the
// kernel, is then left to the process's end). A process forked while a Writer
// lives has no such thread: its lines go out on the caller's thread as
// without a Writer.
class Writer {
public:
    static constexpr std::chrono::milliseconds kQuitBound{1000};
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
    std::thread thread_;  // none when another Writer was there first
};

// Waits until every line waiting at the call (and the line that counts the
// dropped ones) is in the file, or `bound` has passed; lines still waiting for
// the lock by then go out without it. True when everything landed in time.
// With no Writer, or nothing waiting, the answer is true at once.
bool flush(std::chrono::milliseconds bound);

}  // namespace AppLog

namespace LogRotation {

// When `file` exists and holds at least `maxBytes` bytes, removes the file
// named `file` + ".1" and moves `file` there, under the same lock and turn as
// write's move and only if the file measured is still the one at `file`; waits
// for another process's lock at most a second. Every error is ignored.
void rotateIfNeeded(const std::filesystem::path& file, std::uint64_t maxBytes);

}  // namespace LogRotation

}  // namespace tarnwick
