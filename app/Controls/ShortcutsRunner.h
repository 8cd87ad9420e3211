#pragma once
// The shortcuts the user lets the phone run: the library the shortcuts tool
// lists, the exposed subset (kept under "controls.shortcuts"), and running
// one exposed shortcut by name.
//
// The tool runs on a thread of its own through the process runner; results
// come back on the GUI thread, where every member is read and written. The
// tool's path is fixed at construction (tests use a script); where it is not
// an executable file, the runner is unavailable and starts nothing. A name
// from outside is only ever compared with the exposed list: it reaches the
// tool only as one argument after "run", and only when exposed.
//
// `done` callbacks run on the GUI thread, exactly once, unless the runner is
// destroyed first, in which case they are dropped. Destroying the runner (the
// app quitting) ends every tool still running, with its process group, and
// waits for the threads that ran them: nothing outlives it.

#include <QObject>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Defaults.h"
#include "PhoneControls.h"

namespace tarnwick {

class ShortcutsRunner : public QObject {
    Q_OBJECT
public:
    using Shortcut = LauncherStatus::Shortcut;
    static constexpr const char* kExposedKey = "controls.shortcuts";
    static constexpr const char* kDefaultTool = "/usr/bin/shortcuts";
    static constexpr double kListDeadline = 20;
    static constexpr double kRunDeadline = 300;

    explicit ShortcutsRunner(Defaults& defaults, std::string toolPath = kDefaultTool);
    ~ShortcutsRunner() override;
    ShortcutsRunner(const ShortcutsRunner&) = delete;
    ShortcutsRunner& operator=(const ShortcutsRunner&) = delete;

    bool isAvailable() const { return available_; }
    const std::vector<Shortcut>& exposed() const { return exposed_; }
    const std::vector<Shortcut>& library() const { return library_; }
    bool isLoadingLibrary() const { return loading_; }
    const std::optional<std::string>& libraryError() const { return libraryError_; }

    // Called after every change of exposure.
    std::function<void()> onChange;

    bool isExposed(const std::string& name) const;
    void setExposed(const Shortcut& shortcut, bool on);

    // Lists the library; returns at once when unavailable or already loading.
    // `done` (optional) runs when the refresh has ended or was skipped.
    void refreshLibrary(std::function<void()> done = {});

    // Runs an exposed shortcut: nothing on success, else a text for the user.
    void run(const std::string& name, std::function<void(std::optional<std::string>)> done);

signals:
    // Any of exposed, library, isLoadingLibrary or libraryError changed.
    void changed();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    // Runs `work` (given the stop descriptor) on a thread of its own and
    // hands its value to `then` on the GUI thread.
    template <class Work, class Then>
    void offMainThread(Work work, Then then);

    void setLibraryError(std::optional<std::string> error);
    void setLoading(bool loading);

    Defaults& defaults_;
    std::string tool_;
    bool available_ = false;
    std::vector<Shortcut> exposed_;
    std::vector<Shortcut> library_;
    bool loading_ = false;
    std::optional<std::string> libraryError_;
    // Readable once the runner is going: every run ends.
    int stopFd_ = -1;
    std::list<Worker> workers_;
};

}  // namespace tarnwick
