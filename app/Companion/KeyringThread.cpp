#include "Companion/KeyringThread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnwick {

struct KeyringThread::State {
    std::shared_ptr<SecretStore> store;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void(SecretStore&)>> tasks;
    bool running = false;  // a task is under way
    bool closed = false;
    bool ended = false;  // the thread has left its loop
    std::thread thread;
};

KeyringThread::KeyringThread(std::shared_ptr<SecretStore> store) : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
    // The thread holds the state, not this object: it may outlive it.
    state_->thread = std::thread([state = state_] {
        ::pthread_setname_np(::pthread_self(), "tw.keyring");
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
            if (state->closed) break;
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            state->running = true;
            lock.unlock();
            task(*state->store);
            task = nullptr;
            lock.lock();
            state->running = false;
            state->idle.notify_all();
        }
        state->ended = true;
        state->idle.notify_all();
    });
}

KeyringThread::~KeyringThread() {
    close(kQuitBound);
}

void KeyringThread::post(std::function<void(SecretStore&)> task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

std::size_t KeyringThread::close(std::chrono::milliseconds bound) {
    std::size_t dropped = 0;
    std::deque<std::function<void(SecretStore&)>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->thread.joinable()) return 0;
        state_->closed = true;
        tasks.swap(state_->tasks);
        dropped = tasks.size();
    }
    state_->wake.notify_all();
    // The dropped tasks' captures go here, outside the lock.
    tasks.clear();
    state_->store->cancelCalls();
    bool ended = false;
    {
        std::unique_lock lock(state_->mutex);
        ended = state_->idle.wait_for(lock, bound, [&] { return state_->ended; });
    }
    if (ended)
        state_->thread.join();
    else
        // A store that hangs past its own cancellation: the thread ends
        // whenever its call does, holding only the shared state.
        state_->thread.detach();
    return dropped;
}

}  // namespace tarnwick
