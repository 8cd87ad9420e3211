#include "Controls/ShortcutsRunner.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <filesystem>
#include <map>
#include <thread>

#include "Logging/AppLog.h"
#include "ProcessRunner.h"
#include "ShortcutsLogic.h"

namespace tarnwick {
namespace {

// Runs `work` on a thread of its own and hands its value to `then` on the GUI
// thread, unless `owner` is gone by then.
template <class Work, class Then>
void offMainThread(QObject* owner, Work work, Then then) {
    QPointer<QObject> guard(owner);
    std::thread([guard, work = std::move(work), then = std::move(then)]() mutable {
        auto value = work();
        // A run that outlives the application has nobody left to tell.
        auto* app = QCoreApplication::instance();
        if (app == nullptr) return;
        QMetaObject::invokeMethod(
            app,
            [guard, then = std::move(then), value = std::move(value)]() mutable {
                if (guard) then(std::move(value));
            },
            Qt::QueuedConnection);
    }).detach();
}

struct Refresh {
    ProcessOutput list;
    std::map<std::string, std::string> folders;
};

}  // namespace

ShortcutsRunner::ShortcutsRunner(Defaults& defaults, std::string toolPath)
    : defaults_(defaults), tool_(std::move(toolPath)) {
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
        this,
        [tool = tool_] {
            Refresh r;
            r.list = ProcessRunner::run(tool, {"list"}, kListDeadline);
            if (r.list.status != 0) return r;
            auto folders = ProcessRunner::run(tool, {"list", "--folders"}, kListDeadline);
            if (folders.status != 0) return r;
            for (const auto& folder : ShortcutsLogic::names(folders.stdoutText)) {
                // A folder's own status is not looked at: the names it printed count.
                auto inFolder = ProcessRunner::run(tool, {"list", "--folder-name", folder}, kListDeadline);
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
        this,
        [tool = tool_, name] {
            return ProcessRunner::run(tool, {"run", name}, kRunDeadline);
        },
        [done = std::move(done)](ProcessOutput out) {
            if (out.status == 0)
                done(std::nullopt);
            else
                done(ShortcutsLogic::failureLine(out.status, out.stderrText));
        });
}

}  // namespace tarnwick
