#include "Logging/AppLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
UniqueFd openForAppend(const std::filesystem::path& file) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        if (fd) {
            ::fchmod(fd.get(), 0600);
            return fd;
        }
        if (errno != EEXIST) return {};
        fd.reset(::open(file.c_str(), kFlags));
        if (fd || errno != ENOENT) return fd;
        // Another writer rotated the file away between the two opens.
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

// The pauses between two tries at a held lock: short at first, as a holder
// keeps it for one line, then no more than twenty tries a second.
struct Backoff {
    Clock::duration next = std::chrono::milliseconds(1);
    Clock::duration step() {
        const auto now = next;
        next = std::min<Clock::duration>(next * 2, std::chrono::milliseconds(50));
        return now;
    }
};

enum class Lock { taken, heldElsewhere, unavailable };

Lock tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        if (errno != EINTR) return errno == EWOULDBLOCK ? Lock::heldElsewhere : Lock::unavailable;
    }
}

bool lockWithin(int fd, Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    Backoff backoff;
    for (;;) {
        const Lock lock = tryLock(fd);
        if (lock != Lock::heldElsewhere) return lock == Lock::taken;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_until(std::min(Clock::now() + backoff.step(), deadline));
    }
}

// Whether `fd` is still the file at `file`: a writer that held the lock
// before us may have moved it aside, and then the path names a new file.
bool stillAtPath(int fd, const std::filesystem::path& file, struct stat& st) {
    struct stat atPath {};
    if (::fstat(fd, &st) != 0 || ::stat(file.c_str(), &atPath) != 0) return false;
    return st.st_dev == atPath.st_dev && st.st_ino == atPath.st_ino;
}

// Called holding the lock of the file at `file`: only its holder moves it, so
// the file moved is the one found too large, never a new one another writer
// has just started. Answers whether the file was moved.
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

enum class Append { done, held };

// One try at the file, never waiting for its lock: holding it across the size
// check, the move and the append. When another holder has it, `goWithout`
// decides: true appends without it (the line stays whole; the move waits for
// a later line), false leaves the line to the caller (held). A file that
// cannot be opened loses the line, silently.
Append appendOnce(const std::string& bytes, const std::function<bool()>& goWithout) {
    SupportFolder::ensureExists();
    const auto file = SupportFolder::path() / "tarnwick.log";
    // Each pass that finds the file moved aside (or moves it itself) opens the
    // new one; a full file needs another million bytes, so two passes are the
    // rule and the bound only guards against a file deleted again and again.
    for (int pass = 0; pass < 4; ++pass) {
        const UniqueFd fd = openForAppend(file);
        if (!fd) return Append::done;
        const Lock lock = tryLock(fd.get());
        if (lock == Lock::heldElsewhere && !goWithout()) return Append::held;
        if (lock != Lock::taken) {
            appendAll(fd.get(), bytes);
            return Append::done;
        }
        struct stat st {};
        if (!stillAtPath(fd.get(), file, st)) continue;
        // A file that cannot be moved still takes the line.
        if (static_cast<std::uint64_t>(st.st_size) >= AppLog::kRotationBytes && moveAside(file)) continue;
        if (AppLog::testing::whileWriting) AppLog::testing::whileWriting(bytes);
        appendAll(fd.get(), bytes);
        return Append::done;
    }
    return Append::done;
}

// What a caller does when no Writer takes its line: waits for the lock at
// most kLockWait, then appends without it.
void appendOnCallersThread(const std::string& bytes) {
    const auto deadline = Clock::now() + kLockWait;
    const auto giveUp = [deadline] { return Clock::now() >= deadline; };
    Backoff backoff;
    while (appendOnce(bytes, giveUp) == Append::held) std::this_thread::sleep_for(backoff.step());
}

constexpr bool never() {
    return false;
}

constexpr std::size_t cost(const std::string& line) {
    return line.size() + AppLog::kWaitingCostPerLine;
}

}  // namespace

// The lines that wait, in order, and the turn at the file, shared by the
// writing thread and everyone who logs. A line waits when another process
// holds the file, or when it comes from the thread that never waits (the one
// that made the Writer) and another of our threads has the turn.
struct AppLog::Writer::Queue {
    // One try at the file at a time in this process: the lock is taken per
    // open file, so two of our own threads trying at once would each find it
    // held "elsewhere" and queue lines that nothing holds up. The waiting
    // lines are written only by the turn's holder, so none goes out twice.
    std::mutex turn;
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
    // The last try at the file found another process holding it.
    std::atomic<bool> heldElsewhere{false};
    // lines.size(), read without `mutex`: with nothing waiting, which is the
    // rule, a caller never takes it, so a thread descheduled while holding
    // it holds nobody up.
    std::atomic<std::size_t> waiting{0};
    bool closed = false, finished = false;

    enum class Handed { queued, notQueued, closed };
    // When a line is queued: always, only behind lines already waiting, or
    // only behind lines that wait for another process's hold.
    enum class Behind { nothing, anyLine, aHeldLine };

    // Queues the line (or counts it dropped when the queue is full).
    Handed push(std::string& bytes, Behind behind) {
        if (behind != Behind::nothing && waiting == 0) return Handed::notQueued;
        if (behind == Behind::aHeldLine && !heldElsewhere) return Handed::notQueued;
        {
            std::lock_guard lock(mutex);
            if (closed) return Handed::closed;
            if (lines.empty()) {
                if (behind != Behind::nothing) return Handed::notQueued;
            } else if (behind == Behind::aHeldLine && !heldElsewhere) {
                return Handed::notQueued;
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

    // Called holding `turn`: one try at the file with `bytes`, noting
    // whether another process holds it.
    Append tryAppend(const std::string& bytes, const std::function<bool()>& goWithout) {
        const Append append = appendOnce(bytes, goWithout);
        heldElsewhere = append == Append::held;
        return append;
    }

    enum class Front { written, held, none };

    // Called holding `turn`: one try at the first waiting line.
    Front writeFront(const std::function<bool()>& goWithout) {
        // Only the turn's holder takes lines off, so none goes meanwhile.
        if (waiting == 0) return Front::none;
        std::string next;
        {
            std::lock_guard lock(mutex);
            if (lines.empty()) return Front::none;
            next = lines.front();
        }
        if (tryAppend(next, goWithout) == Append::held) return Front::held;
        {
            std::lock_guard lock(mutex);
            waitingBytes -= cost(next);
            lines.pop_front();
            waiting = lines.size();
            ++written;
            if (lines.empty() && dropped > 0) {
                enqueue(AppLog::line("log: " + std::to_string(dropped) +
                                         " lines dropped while the log file was not taking lines",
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

std::mutex installedMutex;
std::shared_ptr<AppLog::Writer::Queue> installed;
std::atomic<bool> anyInstalled{false};
// Forked while a Writer lived: the writing thread is not in this process.
std::atomic<bool> orphaned{false};

std::shared_ptr<AppLog::Writer::Queue> installedQueue() {
    if (!anyInstalled || orphaned) return nullptr;
    std::lock_guard lock(installedMutex);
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
        // The turn is held across each try and never across a pause.
        Backoff backoff;
        for (;;) {
            Queue::Front front = Queue::Front::none;
            {
                const std::lock_guard turn(q.turn);
                front = q.writeFront(giveUp);
            }
            if (front != Queue::Front::held) break;
            pause(backoff.step());
        }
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
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[64];
    std::string out(stamp, std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S +0000] ", &utc));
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
    using Behind = Writer::Queue::Behind;
    using Front = Writer::Queue::Front;
    const auto handedOver = [&q, &bytes](Behind behind) {
        const Handed handed = q.push(bytes, behind);
        if (handed == Handed::closed) appendOnCallersThread(bytes);
        return handed != Handed::notQueued;
    };
    if (std::this_thread::get_id() == q.neverWaits) {
        // Behind the lines already waiting, so that its lines keep their
        // order; behind the turn's holder too, rather than wait for its write.
        if (handedOver(Behind::anyLine)) return;
        Handed handed = Handed::notQueued;
        {
            const std::unique_lock turn(q.turn, std::try_to_lock);
            if (turn.owns_lock()) {
                // A line may have been queued before the turn was ours.
                handed = q.push(bytes, Behind::anyLine);
                if (handed == Handed::notQueued && q.tryAppend(bytes, never) == Append::done) return;
            }
        }
        if (handed == Handed::notQueued) handedOver(Behind::nothing);
        if (handed == Handed::closed) appendOnCallersThread(bytes);
        return;
    }
    // Another thread waits for its turn and writes the line itself, so that
    // it is in the file when the call returns. Only lines waiting for another
    // process's hold make it queue its own behind them.
    if (handedOver(Behind::aHeldLine)) return;
    {
        const std::lock_guard turn(q.turn);
        // The lines the thread that never waits left here go first: they
        // were logged before this one. Those it leaves while this one is
        // written follow it.
        Front front = Front::written;
        while (front == Front::written) front = q.writeFront(never);
        if (front == Front::none && q.tryAppend(bytes, never) == Append::done) {
            while (q.writeFront(never) == Front::written) {
            }
            return;
        }
    }
    handedOver(Behind::nothing);
}

Writer::Writer() : queue_(std::make_shared<Queue>()) {
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, [] { orphaned = anyInstalled.load(); }); });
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
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || !lockWithin(fd.get(), kLockWait)) return;
    struct stat st {};
    if (!stillAtPath(fd.get(), file, st)) return;  // already moved aside by another writer
    if (static_cast<std::uint64_t>(st.st_size) >= maxBytes) moveAside(file);
}

}  // namespace LogRotation

}  // namespace tarnwick
