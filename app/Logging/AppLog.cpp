#include "Logging/AppLog.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "Storage/SupportFolder.h"
#include "UniqueFd.h"
#include "Utf8.h"

namespace tarnwick {

namespace {

void appendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
    if (n > 0) out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Control characters would let a message end its line early and forge the
// next one (or hide text in a terminal), so they are written as escapes.
void appendEscaped(std::string& out, std::string_view message) {
    std::size_t i = 0;
    while (i < message.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8::sequenceLength(message, i, &cp);
        if (len == 0) {
            appendHexEscape(out, "\\x", static_cast<unsigned char>(message[i]), 2);
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            appendHexEscape(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            appendHexEscape(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
            out.append(message.substr(i, len));
        }
        i += len;
    }
}

// Opens the log for appending. A file we create gets exactly 0600 whatever the
// umask; an existing file keeps the mode it has. Never waits: a log path that
// is a FIFO nobody reads fails at once (and one whose reader stopped reading
// refuses the write), instead of holding the caller or the log's thread.
// The file there is opened first: creating takes the folder's lock in the
// kernel, which every other writer's open would then queue for (a thread
// descheduled inside its open holding everyone up), and every line but a
// file's first finds it there.
UniqueFd openForAppend(const std::filesystem::path& file) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(file.c_str(), kFlags));
        if (fd || errno != ENOENT) return fd;
        fd.reset(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        if (fd) {
            ::fchmod(fd.get(), 0600);
            return fd;
        }
        if (errno != EEXIST) return {};
        // Another writer created it between the two opens.
    }
    return {};
}

using Clock = std::chrono::steady_clock;

// A caller that appends itself must not be stalled for good by a holder
// stopped in a debugger: after this long the line goes out without the lock
// (append keeps it whole) and the rotation waits for a later line. Not much
// less: on a loaded machine a writer can wait a few hundred milliseconds
// behind the others.
constexpr auto kLockWait = std::chrono::seconds(1);

// The pauses between two tries at a lock another process holds: short at
// first, as a holder keeps it for one line, then no more than twenty tries a
// second.
struct Backoff {
    Clock::duration next = std::chrono::milliseconds(1);
    Clock::duration step() {
        const auto now = next;
        next = std::min<Clock::duration>(next * 2, std::chrono::milliseconds(50));
        return now;
    }
};

// Between two tries at moving the file while our own threads' lines go in:
// each holds its share for one write.
constexpr auto kOwnLinesPause = std::chrono::microseconds(100);

enum class Lock { taken, heldElsewhere, unavailable };

Lock tryLock(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return Lock::taken;
        if (errno != EINTR) return errno == EWOULDBLOCK ? Lock::heldElsewhere : Lock::unavailable;
    }
}

// Whether `fd` is still the file at `file`: a writer that held the lock
// before us may have moved it aside, and then the path names a new file.
bool stillAtPath(int fd, const std::filesystem::path& file, struct stat& st) {
    struct stat atPath {};
    if (::fstat(fd, &st) != 0 || ::stat(file.c_str(), &atPath) != 0) return false;
    return st.st_dev == atPath.st_dev && st.st_ino == atPath.st_ino;
}

// Called holding the exclusive lock of the file at `file`: only its holder
// moves it, so the file moved is the one found too large, never a new one
// another writer has just started. Answers whether the file was moved.
bool moveAside(const std::filesystem::path& file) {
    std::filesystem::path previous = file;
    previous += ".1";
    std::error_code failed;
    std::filesystem::remove(previous, failed);
    std::filesystem::rename(file, previous, failed);
    return !failed;
}

void appendAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest of the line is lost, silently
        written += static_cast<std::size_t>(n);
    }
}

// A lock a child forked while one of our threads held it can let go of.
// A thread that finds it taken sleeps in the kernel until it is let go, with
// no spinning and no sched_yield first: on a busy machine each yield hands the
// core to another program for a scheduler slice.
class ForkSafeLock {
public:
    void lock() {
        if (try_lock()) return;
        // 2: taken, and someone may be asleep waiting for it.
        while (state_.exchange(2) != 0) futex(FUTEX_WAIT_PRIVATE, 2);
    }
    bool try_lock() {
        std::uint32_t free = 0;
        return state_.compare_exchange_strong(free, 1);
    }
    void unlock() {
        if (state_.exchange(0) == 2) futex(FUTEX_WAKE_PRIVATE, 1);
    }
    void reset() noexcept { state_ = 0; }

private:
    void futex(int op, std::uint32_t value) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), op, value, nullptr, nullptr, 0);
    }
    std::atomic<std::uint32_t> state_{0};
};

// Our threads other than the one that never waits write one at a time, and a
// write holds the file in the kernel: a thread whose core is taken from it
// inside its write (the scheduler does so at the first chance there once the
// thread's slice has run out) holds every other writer of the file, the GUI
// thread too, for a slice of whatever runs on that core. So a thread that
// finds another one writing sleeps until its line is in or the turn is handed
// to it, and starts its write just woken, with a slice ahead that no other
// work has used; and the thread whose turn it is writes the lines of those
// that came meanwhile with its own, in one write (at most kJointBytes), so
// the same lines take fewer writes and those threads none.
class JointWrites {
public:
    // Which file a descriptor is open on.
    struct File {
        dev_t device;
        ino_t inode;
        bool operator==(const File&) const = default;
    };

    // Appends `bytes` to `fd` and returns once it is in. With `file` (the
    // caller holds a share of it, so nobody moves it aside meanwhile), the
    // line may go in with the lines of other callers of the same file, through
    // one of their descriptors; without, it goes in alone.
    void append(int fd, const std::string& bytes, std::optional<File> file) {
        Slot me{&bytes, fd, file};
        lock_.lock();
        if (!writing_) {
            writing_ = true;
            lock_.unlock();
            lead(me);
            return;
        }
        if (last_)
            last_->next = &me;
        else
            first_ = &me;
        last_ = &me;
        lock_.unlock();
        for (std::uint32_t s = me.state.load(); s == Slot::waiting; s = me.state.load())
            futex(&me.state, FUTEX_WAIT_PRIVATE, Slot::waiting);
        if (me.state == Slot::leads) lead(me);
    }

    // A child forked while our threads wrote has none of them.
    void reset() noexcept {
        lock_.reset();
        writing_ = false;
        first_ = last_ = nullptr;
    }

private:
    static constexpr std::size_t kJointBytes = std::size_t{64} * 1024;

    struct Slot {
        enum : std::uint32_t { waiting, written, leads };
        const std::string* bytes;
        int fd;
        std::optional<File> file;
        Slot* next = nullptr;
        std::atomic<std::uint32_t> state{waiting};
    };

    static void futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr, 0);
    }

    // The slot's thread may return, and the slot go, as soon as it reads the
    // new state: only its address is used after.
    static void wake(Slot& slot, std::uint32_t state) {
        std::atomic<std::uint32_t>* const word = &slot.state;
        word->store(state);
        futex(word, FUTEX_WAKE_PRIVATE, 1);
    }

    // Called by the one thread that writes: writes its own line and those
    // left by the threads that came while it waited for its turn, then hands
    // the turn to the first thread that came after.
    void lead(Slot& me) {
        // The lines joined, in the order they came; each slot goes once its
        // line is in, so they are only read before the write.
        Slot* joined = nullptr;
        Slot** end = &joined;
        std::size_t size = me.bytes->size();
        lock_.lock();
        while (me.file && first_ && first_->file == me.file && size + first_->bytes->size() <= kJointBytes) {
            Slot* s = first_;
            first_ = s->next;
            if (!first_) last_ = nullptr;
            size += s->bytes->size();
            s->next = nullptr;
            *end = s;
            end = &s->next;
        }
        lock_.unlock();
        if (!joined) {
            appendAll(me.fd, *me.bytes);
        } else {
            std::string joint;
            joint.reserve(size);
            joint += *me.bytes;
            for (const Slot* s = joined; s; s = s->next) joint += *s->bytes;
            appendAll(me.fd, joint);
        }
        while (joined) {
            Slot* s = joined;
            joined = s->next;
            wake(*s, Slot::written);
        }
        lock_.lock();
        Slot* next = first_;
        if (next) {
            first_ = next->next;
            if (!first_) last_ = nullptr;
        } else {
            writing_ = false;
        }
        lock_.unlock();
        if (next) wake(*next, Slot::leads);
    }

    ForkSafeLock lock_;  // guards what follows, held for a few instructions
    bool writing_ = false;
    Slot* first_ = nullptr;
    Slot* last_ = nullptr;
};

JointWrites jointWrites;

// What this process knows of the file's locks. Every line takes a shared lock
// for its size check and its write, so that our threads never hold the file
// from each other; only moving the file aside takes it exclusively, one of our
// threads at a time (the turn). A refused flock does not say whose lock was in
// the way, hence the counts: a thread that finds the file locked reads them to
// tell our own threads from another process.
// The kernel lets one write into a file at a time, and a thread descheduled
// inside its write holds every other writer of the file: our threads other
// than the one that never waits take their writes one at a time (JointWrites,
// above), so that it finds at most one of theirs ahead of it.
// All fork-safe, so that a child forked while a thread held any of them can
// start afresh.
struct OurThreads {
    ForkSafeLock turn;
    // One of our threads tries for, or holds, the exclusive lock; the count
    // of such tries ended.
    std::atomic<int> holding{0};
    std::atomic<std::uint64_t> holdsEnded{0};
    // Our threads that try for, or hold, a shared lock; the count of shared
    // locks let go.
    std::atomic<int> sharing{0};
    std::atomic<std::uint64_t> sharesEnded{0};

    // Raised before the exclusive lock is asked for; lowered once it is let
    // go, after the count of ended tries moves on.
    void startHolding() { holding = 1; }
    void endHolding() {
        ++holdsEnded;
        holding = 0;
        holding.notify_all();
    }
    void waitWhileHolding() {
        for (int h = holding.load(); h != 0; h = holding.load()) holding.wait(h);
    }
    // Whether a lock refused after `endedBefore` was read may have been one
    // of our own: still held, or let go meanwhile.
    bool holdMayBeOurs(std::uint64_t endedBefore) const { return holding != 0 || holdsEnded != endedBefore; }
    bool shareMayBeOurs(std::uint64_t endedBefore) const { return sharing != 0 || sharesEnded != endedBefore; }
};

OurThreads ours;

// A shared lock on the log, counted in `ours.sharing` from before it is
// asked for until after it is let go.
class Share {
public:
    explicit Share(int fd) : fd_(fd) {
        ++ours.sharing;
        lock_ = tryLock(fd, LOCK_SH);
        if (lock_ != Lock::taken) --ours.sharing;
    }
    ~Share() { release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    Lock lock() const { return lock_; }
    void release() {
        if (lock_ != Lock::taken) return;
        ::flock(fd_, LOCK_UN);
        ++ours.sharesEnded;
        --ours.sharing;
        lock_ = Lock::unavailable;
    }

private:
    int fd_;
    Lock lock_;
};

// Who may wait for what: the thread that made the Writer waits for no other
// thread of ours; every other caller waits for our own threads' moves and
// writes, and for another process's hold as long as its `goWithout` says no.
enum class Caller { waits, neverWaits };

enum class Move {
    done,           // moved, or no longer due
    ownLinesGoIn,   // our own threads' lines are going in, and the caller does not wait for them
    heldElsewhere,  // another process holds the file
    skipped,        // no lock to be had (or not in time), or the move failed: the line goes without it
};

// Moves `file` aside when it holds at least `maxBytes`, under its exclusive
// lock and our turn. Our own threads each hold a share for one write, so a
// caller that waits retries until they let go; another process's hold is the
// caller's to wait for.
Move moveIfFull(const std::filesystem::path& file, std::uint64_t maxBytes, Caller caller) {
    std::unique_lock turn(ours.turn, std::defer_lock);
    if (caller == Caller::neverWaits) {
        if (!turn.try_lock()) return Move::ownLinesGoIn;
    } else {
        turn.lock();
    }
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Move::done;  // gone: the next line starts a new file
    const auto deadline = Clock::now() + kLockWait;
    for (;;) {
        const std::uint64_t sharesEnded = ours.sharesEnded;
        ours.startHolding();
        const Lock lock = tryLock(fd.get(), LOCK_EX);
        if (lock == Lock::taken) {
            struct stat st {};
            const bool due = stillAtPath(fd.get(), file, st) && static_cast<std::uint64_t>(st.st_size) >= maxBytes;
            // A file that cannot be moved still takes the line.
            const bool moved = due && moveAside(file);
            ::flock(fd.get(), LOCK_UN);
            ours.endHolding();
            return due && !moved ? Move::skipped : Move::done;
        }
        ours.endHolding();
        if (lock == Lock::unavailable) return Move::skipped;
        if (!ours.shareMayBeOurs(sharesEnded)) return Move::heldElsewhere;
        if (caller == Caller::neverWaits) return Move::ownLinesGoIn;
        if (Clock::now() >= deadline) return Move::skipped;
        std::this_thread::sleep_for(kOwnLinesPause);
    }
}

enum class Append { done, held };

// Appends the whole line with one write to the file opened for appending,
// holding a shared lock across the size check and the write. When another
// process holds the file, `goWithout` decides: true appends without the lock
// (the line stays whole; the move waits for a later line), false leaves the
// line to the caller (held). A file that cannot be opened loses the line,
// silently.
Append appendLine(const std::string& bytes, Caller caller, const std::function<bool()>& goWithout) {
    SupportFolder::ensureExists();
    const auto file = SupportFolder::path() / "tarnwick.log";
    const auto append = [&bytes, caller](int fd, std::optional<JointWrites::File> file) {
        if (caller == Caller::neverWaits) {
            appendAll(fd, bytes);
            return;
        }
        jointWrites.append(fd, bytes, file);
    };
    // The line goes into the full file: the move could not be made without
    // waiting for what this caller does not wait for.
    bool intoFullFile = false;
    // Each pass that finds the file moved aside (or moves it itself) opens the
    // new one; the last pass appends to whatever it opened rather than lose
    // the line to a file deleted or moved again and again.
    constexpr int kPasses = 6;
    for (int pass = 0; pass < kPasses; ++pass) {
        const bool last = pass == kPasses - 1;
        const UniqueFd fd = openForAppend(file);
        if (!fd) return Append::done;
        const std::uint64_t holdsEnded = ours.holdsEnded;
        Share share(fd.get());
        if (share.lock() == Lock::heldElsewhere) {
            if (ours.holdMayBeOurs(holdsEnded)) {
                // One of our threads is moving this file aside. The thread
                // that never waits appends to it all the same: its line goes
                // in whole, as if written just before the move.
                if (caller == Caller::waits && !last) {
                    ours.waitWhileHolding();
                    continue;
                }
            } else if (!goWithout()) {
                return Append::held;
            }
        }
        if (share.lock() != Lock::taken || last) {
            append(fd.get(), std::nullopt);
            return Append::done;
        }
        struct stat st {};
        if (!stillAtPath(fd.get(), file, st)) continue;
        if (static_cast<std::uint64_t>(st.st_size) >= AppLog::kRotationBytes && !intoFullFile) {
            share.release();
            switch (moveIfFull(file, AppLog::kRotationBytes, caller)) {
                case Move::done:
                    break;
                case Move::ownLinesGoIn:
                case Move::skipped:
                    intoFullFile = true;
                    break;
                case Move::heldElsewhere:
                    if (!goWithout()) return Append::held;
                    intoFullFile = true;
                    break;
            }
            continue;
        }
        append(fd.get(), JointWrites::File{st.st_dev, st.st_ino});
        return Append::done;
    }
    return Append::done;
}

// What a caller does when no Writer takes its line: waits for another
// process's hold at most kLockWait, then appends without the lock.
void appendOnCallersThread(const std::string& bytes) {
    const auto deadline = Clock::now() + kLockWait;
    const auto giveUp = [deadline] { return Clock::now() >= deadline; };
    Backoff backoff;
    while (appendLine(bytes, Caller::waits, giveUp) == Append::held) std::this_thread::sleep_for(backoff.step());
}

constexpr bool never() {
    return false;
}

constexpr std::size_t cost(const std::string& line) {
    return line.size() + AppLog::kWaitingCostPerLine;
}

}  // namespace

// The lines that wait for another process's hold on the file, in order,
// shared by the writing thread and everyone who logs. Only the writing thread
// writes them.
struct AppLog::Writer::Queue {
    std::thread::id neverWaits = std::this_thread::get_id();

    std::mutex mutex;
    std::condition_variable changed;     // a line for an idle thread, a flush asked for, closed
    std::condition_variable progressed;  // a line written, the thread finished
    std::deque<std::string> lines;       // the front one is being written
    std::size_t waitingBytes = 0;        // each line at its cost()
    std::uint64_t handedOver = 0, written = 0;
    // Lines refused since the queue was full; the count goes in as a line of
    // its own once the last waiting line is written.
    std::uint64_t dropped = 0;
    // Lines still waiting for the lock at this moment go without it.
    std::optional<Clock::time_point> hurryBy;
    // lines.size(), read without `mutex`, and lowered only once a line is in
    // the file: a caller that reads 0 has none of its lines waiting, and with
    // nothing waiting, which is the rule, it never takes `mutex`, so a thread
    // descheduled while holding it holds nobody up.
    std::atomic<std::size_t> waiting{0};
    bool closed = false, finished = false;

    enum class Handed { queued, notQueued, closed };

    // Queues the line (or counts it dropped when the queue is full); with
    // `onlyBehindOthers`, only when lines are already waiting.
    Handed push(std::string& bytes, bool onlyBehindOthers) {
        {
            std::lock_guard lock(mutex);
            if (closed) return Handed::closed;
            if (lines.empty()) {
                if (onlyBehindOthers) return Handed::notQueued;
            } else if (dropped > 0 || waitingBytes + cost(bytes) > kMaxWaitingBytes) {
                ++dropped;
                return Handed::queued;
            }
            enqueue(std::move(bytes));
            if (lines.size() > 1) return Handed::queued;
        }
        changed.notify_one();  // the thread was idle
        return Handed::queued;
    }

    // Called holding `mutex`.
    void enqueue(std::string bytes) {
        waitingBytes += cost(bytes);
        lines.push_back(std::move(bytes));
        waiting = lines.size();
        ++handedOver;
    }

    enum class Front { written, held, none };

    // Called by the writing thread only: one try at the first waiting line.
    Front writeFront(const std::function<bool()>& goWithout) {
        std::string next;
        {
            std::lock_guard lock(mutex);
            if (lines.empty()) return Front::none;
            next = lines.front();
        }
        if (appendLine(next, Caller::waits, goWithout) == Append::held) return Front::held;
        {
            std::lock_guard lock(mutex);
            waitingBytes -= cost(next);
            lines.pop_front();
            waiting = lines.size();
            ++written;
            if (lines.empty() && dropped > 0) {
                enqueue(AppLog::line(
                    "log: " + std::to_string(dropped) + " lines dropped while the log file was not taking lines",
                    std::chrono::system_clock::now()));
                dropped = 0;
            }
            if (lines.empty() && !closed) hurryBy.reset();
        }
        progressed.notify_all();
        return Front::written;
    }
};

namespace {

// Read by every line, written only as a Writer comes and goes: readers never
// wait for each other, so a thread descheduled while reading holds nobody.
std::shared_mutex installedMutex;
std::shared_ptr<AppLog::Writer::Queue> installed;
std::atomic<bool> anyInstalled{false};
// Forked while a Writer lived: the writing thread is not in this process.
std::atomic<bool> orphaned{false};

// A child forked while one of our threads held a turn, a share or the move's
// lock has none of those threads: it starts with nothing held.
const int atForkRegistered = ::pthread_atfork(nullptr, nullptr, [] {
    orphaned = anyInstalled.load();
    ours.turn.reset();
    jointWrites.reset();
    ours.holding = 0;
    ours.sharing = 0;
});

std::shared_ptr<AppLog::Writer::Queue> installedQueue() {
    if (!anyInstalled || orphaned) return nullptr;
    std::shared_lock lock(installedMutex);
    return installed;
}

// The writing thread: one line at a time, in order, until closed and empty.
// `queue` is the thread's own copy, held as long as it runs.
void drain(const std::shared_ptr<AppLog::Writer::Queue>& queue) {
    using Queue = AppLog::Writer::Queue;
    Queue& q = *queue;
    const auto giveUp = [&q] {
        std::lock_guard lock(q.mutex);
        return q.hurryBy && Clock::now() >= *q.hurryBy;
    };
    // Woken early by a flush or a close, which may mean to stop waiting.
    const auto pause = [&q](Clock::duration d) {
        std::unique_lock lock(q.mutex);
        q.changed.wait_for(lock, d);
    };
    for (;;) {
        {
            std::unique_lock lock(q.mutex);
            q.changed.wait(lock, [&q] { return !q.lines.empty() || q.closed; });
            if (q.lines.empty()) break;
        }
        Backoff backoff;
        while (q.writeFront(giveUp) == Queue::Front::held) pause(backoff.step());
    }
    {
        std::lock_guard lock(q.mutex);
        q.finished = true;
    }
    q.progressed.notify_all();
}

}  // namespace

namespace AppLog {

std::filesystem::path fileURL() {
    return SupportFolder::path() / "tarnwick.log";
}

std::string line(std::string_view message, Date now) {
    // The date by arithmetic rather than gmtime_r, which takes the C
    // library's time zone lock: a thread descheduled holding it would hold
    // the GUI thread's line.
    using namespace std::chrono;
    const auto second = floor<seconds>(now);
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    char stamp[64];
    const int n = std::snprintf(stamp, sizeof stamp, "[%d-%02u-%02u %02d:%02d:%02d +0000] ",
                                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    std::string out(stamp, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp - 1) : 0);
    out.reserve(out.size() + message.size() + 1);
    appendEscaped(out, message);
    out += '\n';
    return out;
}

void write(std::string_view message) {
    std::string bytes = line(message, std::chrono::system_clock::now());
    const auto queue = installedQueue();
    if (!queue) {
        appendOnCallersThread(bytes);
        return;
    }
    Writer::Queue& q = *queue;
    using Handed = Writer::Queue::Handed;
    const auto handOver = [&q, &bytes](bool onlyBehindOthers) {
        const Handed handed = q.push(bytes, onlyBehindOthers);
        if (handed == Handed::closed) appendOnCallersThread(bytes);
        return handed != Handed::notQueued;
    };
    // Behind the lines that wait for another process's hold, so that each
    // thread's lines keep their order.
    if (q.waiting != 0 && handOver(true)) return;
    const Caller caller = std::this_thread::get_id() == q.neverWaits ? Caller::neverWaits : Caller::waits;
    if (appendLine(bytes, caller, never) == Append::done) return;
    handOver(false);
}

Writer::Writer() : queue_(std::make_shared<Queue>()) {
    {
        std::lock_guard lock(installedMutex);
        if (installed) return;  // one at a time; this one stays idle
        try {
            thread_ = std::thread(drain, queue_);
        } catch (const std::exception&) {
            return;  // no thread: lines go out on their callers' threads
        }
        installed = queue_;
        anyInstalled = true;
    }
}

Writer::~Writer() {
    if (!thread_.joinable()) return;  // never took a line
    // The last part of the bound is for the lines handed over meanwhile and
    // for the line that counts the dropped ones.
    constexpr auto kLast = kQuitBound / 4;
    flush(kQuitBound - kLast);
    {
        std::lock_guard lock(installedMutex);
        installed.reset();
        anyInstalled = false;
    }
    std::unique_lock lock(queue_->mutex);
    // Lines handed over from here on go out on their callers' threads; those
    // still queued go without waiting for the lock.
    queue_->closed = true;
    queue_->hurryBy = Clock::now();
    queue_->changed.notify_all();
    // A write stuck on a hung disk is left to the process's end; the thread
    // holds the queue, never this object.
    const bool finished = queue_->progressed.wait_for(lock, kLast, [this] { return queue_->finished; });
    lock.unlock();
    if (finished)
        thread_.join();
    else
        thread_.detach();
}

bool flush(std::chrono::milliseconds bound) {
    const auto queue = installedQueue();
    if (!queue) return true;
    std::unique_lock lock(queue->mutex);
    // The count of dropped lines goes in after the last waiting line.
    const std::uint64_t target = queue->handedOver + (queue->dropped > 0 ? 1 : 0);
    if (queue->written >= target) return true;
    const auto start = Clock::now();
    // Three quarters of the bound for the lock, the rest for the writes.
    const auto hurry = start + bound * 3 / 4;
    queue->hurryBy = queue->hurryBy ? std::min(*queue->hurryBy, hurry) : hurry;
    queue->changed.notify_all();
    return queue->progressed.wait_until(lock, start + bound, [&] { return queue->written >= target; });
}

}  // namespace AppLog

namespace LogRotation {

void rotateIfNeeded(const std::filesystem::path& file, std::uint64_t maxBytes) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < maxBytes) return;
    const auto deadline = Clock::now() + kLockWait;
    Backoff backoff;
    while (moveIfFull(file, maxBytes, Caller::waits) == Move::heldElsewhere && Clock::now() < deadline)
        std::this_thread::sleep_for(backoff.step());
}

}  // namespace LogRotation

}  // namespace tarnwick
