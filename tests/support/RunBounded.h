#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace volume::test {

// Runs `work` on a thread of its own and waits for it up to `bound`. A fan-out that deadlocks
// can never be joined, so running out of time ends the whole test program with a message.
inline void runBounded(const std::function<void()>& work,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread thread([&] {
        work();
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, bound, [&] { return finished; })) {
        std::fprintf(stderr, "fan-out did not finish within the bound: deadlock\n");
        std::abort();
    }
    lock.unlock();
    thread.join();
}

}  // namespace volume::test
