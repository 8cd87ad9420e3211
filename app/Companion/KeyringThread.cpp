#include "Companion/KeyringThread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnwick {

namespace {

// What the tasks call: the store until the thread is closed, nothing after.
// A task's second call (the second deletion of an unpairing) would otherwise
// start afresh after the first was cancelled, and wait out its own time limit
// on a store nobody waits for any longer.
class ClosingStore final : public SecretStore {
public:
    ClosingStore(std::shared_ptr<SecretStore> store, const std::atomic<bool>& closed)
        : store_(std::move(store)), closed_(closed) {}
    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        refuseOnceClosed();
        return store_->read(service, account);
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        refuseOnceClosed();
        store_->write(service, account, data);
    }
    void remove(const std::string& service, const std::string& account) override {
        refuseOnceClosed();
        store_->remove(service, account);
    }
    std::vector<std::string> accounts(const std::string& service) override {
        refuseOnceClosed();
        return store_->accounts(service);
    }
    std::unique_ptr<Watch> watch(std::function<void()> changed) override { return store_->watch(std::move(changed)); }
    void cancelCalls() override { store_->cancelCalls(); }

private:
    void refuseOnceClosed() const {
        if (closed_) throw SecretStoreError(SecretStoreError::Kind::unavailable, "given up at quit");
    }
    const std::shared_ptr<SecretStore> store_;
    const std::atomic<bool>& closed_;
};

}  // namespace

struct KeyringThread::State {
    std::shared_ptr<SecretStore> store;
    std::atomic<bool> closing{false};
    std::unique_ptr<ClosingStore> calls;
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
    state_->store = store;
    state_->calls = std::make_unique<ClosingStore>(std::move(store), state_->closing);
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
            task(*state->calls);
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
        state_->closing = true;
        tasks.swap(state_->tasks);
        dropped = tasks.size();
    }
    state_->wake.notify_all();
    // The dropped tasks' captures go here, outside the lock.
    tasks.clear();
    // Told again while we wait: a call that had got past the closing check
    // may reach the store only after the first word.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    for (;;) {
        state_->store->cancelCalls();
        std::unique_lock lock(state_->mutex);
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        ended = state_->idle.wait_until(lock, next, [&] { return state_->ended; });
        if (ended || std::chrono::steady_clock::now() >= deadline) break;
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
