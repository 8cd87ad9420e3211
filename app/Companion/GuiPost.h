#pragma once
// Work handed to the GUI thread from any thread, for an owner that may go
// away meanwhile: what arrives after close() (or the destructor) is dropped,
// and so is what was queued and had not run yet.
//
// Made, used and closed on the GUI thread; handles may be copied to and used
// on any thread, and outlive this object.

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick {

class GuiPost {
    struct Gate {
        std::mutex mutex;
        QObject* context = nullptr;
    };

public:
    GuiPost();
    ~GuiPost();
    GuiPost(const GuiPost&) = delete;
    GuiPost& operator=(const GuiPost&) = delete;

    class Handle {
    public:
        // Runs `work` on the GUI thread later, unless the owner is gone by then.
        void operator()(std::function<void()> work) const;

    private:
        friend class GuiPost;
        explicit Handle(std::weak_ptr<Gate> gate) : gate_(std::move(gate)) {}
        std::weak_ptr<Gate> gate_;
    };

    Handle handle() const { return Handle(gate_); }
    void operator()(std::function<void()> work) const { handle()(std::move(work)); }
    // For timers and connections that must end with the owner.
    QObject* context() const { return context_.get(); }
    // Nothing posted runs from here on. Idempotent.
    void close();

private:
    std::shared_ptr<Gate> gate_;
    std::unique_ptr<QObject> context_;
};

// Starts the settings' write at once; `confirmed` runs on the GUI thread
// (through `post`, or at once when the store wrote nothing) once it is on
// disk or failed: what the UI shows of a decision the user must not lose
// follows it.
class Defaults;
void writeThrough(Defaults& defaults, const GuiPost::Handle& post, std::function<void(bool written)> confirmed);

}  // namespace tarnwick
