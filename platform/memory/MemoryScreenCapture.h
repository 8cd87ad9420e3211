#pragma once
// A screen capture that hands out a picture it was given (tests). Reads can be
// held back, to stand for a display that is slow to hand over its pixels, and
// marks, to stand for a display that has not drawn the lock windows yet.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ScreenCapture.h"

namespace tarnwick {

class MemoryScreenCapture final : public ScreenCapture {
public:
    QImage screen;  // the whole display; null: nothing can be read
    int captures = 0;

    MemoryScreenCapture() = default;
    MemoryScreenCapture(const MemoryScreenCapture&) = delete;
    MemoryScreenCapture& operator=(const MemoryScreenCapture&) = delete;
    ~MemoryScreenCapture() override {
        releaseMarks();
        releaseReads();
    }

    // Counts one capture per area.
    std::vector<std::unique_ptr<ScreenSnapshot>> snapshots(const std::vector<QRect>& areas) override {
        std::vector<std::unique_ptr<ScreenSnapshot>> taken;
        for (const QRect& area : areas) {
            ++captures;
            const QRect bounded = area.intersected(screen.rect());
            if (screen.isNull() || bounded.isEmpty()) {
                taken.push_back(nullptr);
                continue;
            }
            taken.push_back(
                std::make_unique<Snapshot>(screen.copy(bounded).convertToFormat(QImage::Format_RGB32), gate_));
        }
        return taken;
    }

    // A mark passed at once, unless marks are held.
    std::unique_ptr<DisplayMark> markShown() override { return std::make_unique<Mark>(gate_); }
    void holdMarks() {
        const std::lock_guard lock(gate_->mutex);
        gate_->marksHeld = true;
    }
    void releaseMarks() {
        {
            const std::lock_guard lock(gate_->mutex);
            gate_->marksHeld = false;
        }
        gate_->changed.notify_all();
    }

    // Reads started from now on wait until `releaseReads`.
    void holdReads() {
        const std::lock_guard lock(gate_->mutex);
        gate_->held = true;
    }
    void releaseReads() {
        {
            const std::lock_guard lock(gate_->mutex);
            gate_->held = false;
        }
        gate_->changed.notify_all();
    }
    // Reads waiting at the gate now.
    int waitingReads() const {
        const std::lock_guard lock(gate_->mutex);
        return gate_->waiting;
    }
    // Reads that have returned their pixels.
    int finishedReads() const {
        const std::lock_guard lock(gate_->mutex);
        return gate_->finished;
    }

private:
    struct Gate {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool marksHeld = false;
        int waiting = 0;
        int finished = 0;
    };
    class Mark final : public DisplayMark {
    public:
        explicit Mark(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        void wait() override {
            std::unique_lock lock(gate_->mutex);
            gate_->changed.wait(lock, [this] { return !gate_->marksHeld; });
        }

    private:
        std::shared_ptr<Gate> gate_;
    };
    class Snapshot final : public ScreenSnapshot {
    public:
        Snapshot(QImage image, std::shared_ptr<Gate> gate) : image_(std::move(image)), gate_(std::move(gate)) {}
        QImage read() override {
            std::unique_lock lock(gate_->mutex);
            ++gate_->waiting;
            gate_->changed.wait(lock, [this] { return !gate_->held; });
            --gate_->waiting;
            ++gate_->finished;
            return image_;
        }
        // Not held: the first look at the copy is not a read of it.
        QImage sample(QSize grid) override {
            if (grid.isEmpty()) return {};
            QImage out(grid, QImage::Format_RGB32);
            for (int j = 0; j < grid.height(); ++j) {
                for (int i = 0; i < grid.width(); ++i)
                    out.setPixel(i, j, image_.pixel(samplePoint(image_.size(), grid, i, j)));
            }
            return out;
        }

    private:
        QImage image_;
        std::shared_ptr<Gate> gate_;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace tarnwick
