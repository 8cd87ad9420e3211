#include "Companion/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace tarnwick {

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, label = std::move(label)] {
        // The kernel keeps 15 characters of a thread's name.
        ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) return;
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync() {
    std::promise<void> done;
    auto ran = done.get_future();
    post([&done] { done.set_value(); });
    ran.wait();
}

}  // namespace tarnwick
