#include "Companion/GuiPost.h"

#include <QMetaObject>
#include <optional>

#include "Defaults.h"
#include "Logging/AppLog.h"

namespace tarnwick {

GuiPost::GuiPost() : gate_(std::make_shared<Gate>()), context_(std::make_unique<QObject>()) {
    gate_->context = context_.get();
}

GuiPost::~GuiPost() {
    close();
}

void GuiPost::close() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->context = nullptr;
    }
    // What is still queued goes with the context.
    context_.reset();
}

void GuiPost::Handle::operator()(std::function<void()> work) const {
    const auto gate = gate_.lock();
    if (!gate) return;
    // Held while posting: close() cannot take the context away meanwhile.
    std::lock_guard lock(gate->mutex);
    if (gate->context) QMetaObject::invokeMethod(gate->context, std::move(work), Qt::QueuedConnection);
}

void writeThrough(Defaults& defaults, const GuiPost::Handle& post, std::function<void(bool written)> confirmed) {
    // The store may answer at once on this thread (nothing to write), or
    // later on one of its own: the first is run here, the second posted.
    struct Call {
        std::mutex mutex;
        bool returned = false;
        std::optional<bool> inline_;
    };
    auto call = std::make_shared<Call>();
    auto then = std::make_shared<std::function<void(bool)>>([confirmed = std::move(confirmed)](bool ok) {
        if (!ok) AppLog::write("companion: a setting could not be saved at once; it is kept for this run");
        confirmed(ok);
    });
    defaults.writeNow([call, then, post](bool written) {
        {
            std::lock_guard lock(call->mutex);
            if (!call->returned) {
                call->inline_ = written;
                return;
            }
        }
        post([then, written] { (*then)(written); });
    });
    std::optional<bool> now;
    {
        std::lock_guard lock(call->mutex);
        call->returned = true;
        now = call->inline_;
    }
    if (now) (*then)(*now);
}

}  // namespace tarnwick
