#pragma once
// One worker thread that runs posted tasks in order. Destroying the queue
// runs what was posted before and joins the thread; when the last owner lets
// go from inside one of its own tasks, the thread is left to finish alone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task);
    // Returns once every task posted before has run. Not from the queue itself.
    void sync();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tarnwick
