#include "Controls/ShortcutsRunner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "Logging/AppLog.h"
#include "ProcessRunner.h"
#include "ShortcutsLogic.h"

namespace tarnwick {
namespace {

struct Refresh {
    ProcessOutput list;
    std::map<std::string, std::string> folders;
};

bool stopping(int stopFd) {
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

ProcessOutput execute(const std::string& tool, const std::vector<std::string>& arguments, double deadline, int stopFd) {
    ProcessRunner::Limits limits;
    limits.stopFd = stopFd;
    // A tool told to end (by its deadline, or because the app quits, which
    // waits for it) gets a short moment before it is killed: the quit has to
    // fit within the service manager's watchdog.
    limits.killGrace = 0.25;
    return ProcessRunner::run(tool, arguments, deadline, limits);
}

}  // namespace

template <class Work, class Then>
void ShortcutsRunner::offMainThread(Work work, Then then) {
    // Threads whose run has ended are joined here, so they never pile up.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.finished->load()) return false;
        w.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, finished, stopFd = stopFd_, work = std::move(work), then = std::move(then)]() mutable {
        auto value = work(stopFd);
        // The destructor joins this thread before the object goes, so `this`
        // is alive here; an answer still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [then = std::move(then), value = std::move(value)]() mutable { then(std::move(value)); },
            Qt::QueuedConnection);
        finished->store(true);
    });
    workers_.push_back({std::move(thread), std::move(finished)});
}

ShortcutsRunner::~ShortcutsRunner() {
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    }
    for (auto& w : workers_) w.thread.join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

ShortcutsRunner::ShortcutsRunner(Defaults& defaults, std::string toolPath)
    : defaults_(defaults), tool_(std::move(toolPath)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    available_ = ::access(tool_.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(tool_);
    if (auto stored = defaults_.value(kExposedKey)) {
        try {
            exposed_ = cjson::Codec<std::vector<Shortcut>>::decode(*stored);
        } catch (const std::exception&) {
            exposed_.clear();
        }
    }
}

bool ShortcutsRunner::isExposed(const std::string& name) const {
    for (const auto& s : exposed_)
        if (s.name == name) return true;
    return false;
}

void ShortcutsRunner::setExposed(const Shortcut& shortcut, bool on) {
    std::erase_if(exposed_, [&](const Shortcut& s) { return s.name == shortcut.name; });
    if (on) exposed_.push_back(shortcut);
    try {
        defaults_.setValue(kExposedKey, cjson::Codec<std::vector<Shortcut>>::encode(exposed_));
    } catch (const std::exception&) {
        defaults_.remove(kExposedKey);
    }
    emit changed();
    if (onChange) onChange();
}

void ShortcutsRunner::setLibraryError(std::optional<std::string> error) {
    if (error == libraryError_) return;
    libraryError_ = std::move(error);
    emit changed();
}

void ShortcutsRunner::setLoading(bool loading) {
    if (loading == loading_) return;
    loading_ = loading;
    emit changed();
}

void ShortcutsRunner::refreshLibrary(std::function<void()> done) {
    if (!available_ || loading_) {
        if (done) done();
        return;
    }
    setLoading(true);
    offMainThread(
        [tool = tool_](int stopFd) {
            Refresh r;
            r.list = execute(tool, {"list"}, kListDeadline, stopFd);
            if (r.list.status != 0) return r;
            auto folders = execute(tool, {"list", "--folders"}, kListDeadline, stopFd);
            if (folders.status != 0) return r;
            for (const auto& folder : ShortcutsLogic::names(folders.stdoutText)) {
                if (stopping(stopFd)) break;
                // A folder's own status is not looked at: the names it printed count.
                auto inFolder = execute(tool, {"list", "--folder-name", folder}, kListDeadline, stopFd);
                for (const auto& name : ShortcutsLogic::names(inFolder.stdoutText)) r.folders[name] = folder;
            }
            return r;
        },
        [this, done = std::move(done)](Refresh r) {
            if (r.list.status != 0) {
                setLibraryError(ShortcutsLogic::failureLine(r.list.status, r.list.stderrText));
            } else {
                setLibraryError(std::nullopt);
                std::vector<Shortcut> library;
                for (auto& name : ShortcutsLogic::names(r.list.stdoutText)) {
                    auto it = r.folders.find(name);
                    library.push_back({name, it == r.folders.end() ? std::nullopt : std::optional(it->second)});
                }
                if (library != library_) {
                    library_ = std::move(library);
                    emit changed();
                }
            }
            setLoading(false);
            if (done) done();
        });
}

void ShortcutsRunner::run(const std::string& name, std::function<void(std::optional<std::string>)> done) {
    if (!available_) {
        done("Shortcuts need the direct download of Tarnwick");
        return;
    }
    if (!isExposed(name)) {
        done("Not on the list");
        return;
    }
    AppLog::write("shortcuts: run requested from iPhone");
    offMainThread(
        [tool = tool_, name](int stopFd) {
            return execute(tool, {"run", name}, kRunDeadline, stopFd);
        },
        [done = std::move(done)](ProcessOutput out) {
            if (out.status == 0)
                done(std::nullopt);
            else
                done(ShortcutsLogic::failureLine(out.status, out.stderrText));
        });
}

}  // namespace tarnwick
