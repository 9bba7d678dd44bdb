#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace volume::test {

// Where the threads of a race wait for each other, so that the operations they race start at
// the same instant. Each thread calls arriveAndWait() once; the last to arrive lets them all go.
//
// A waiter spins for up to kSpinFor without giving up its core: on a machine with a core for
// each racer they then leave within a fraction of a microsecond of each other. A waiter still
// waiting after that sleeps until the last one arrives. Racers that share their cores with other
// busy processes and spin without that bound, or yield while they spin, each lose a whole time
// slice per round, and a test of thousands of rounds takes minutes; asleep, they leave less
// closely together but promptly.
//
// One StartLine serves one round: make a new one for each.
class StartLine {
public:
    explicit StartLine(int racers) : mRacers(racers) {}
    StartLine(const StartLine&) = delete;
    StartLine& operator=(const StartLine&) = delete;

    void arriveAndWait() {
        if (mArrived.fetch_add(1) + 1 == mRacers) {
            mOpen.store(true);
            std::lock_guard<std::mutex> lock(mMutex);
            mOpened.notify_all();
            return;
        }
        const auto spinUntil = std::chrono::steady_clock::now() + kSpinFor;
        while (!mOpen.load()) {
            if (std::chrono::steady_clock::now() >= spinUntil) {
                std::unique_lock<std::mutex> lock(mMutex);
                mOpened.wait(lock, [this] { return mOpen.load(); });
                return;
            }
        }
    }

private:
    static constexpr std::chrono::microseconds kSpinFor{50};

    const int mRacers;
    std::atomic<int> mArrived{0};
    std::atomic<bool> mOpen{false};
    // Guards nothing but the sleepers' wait: mOpen is set before it is taken to notify them.
    std::mutex mMutex;
    std::condition_variable mOpened;
};

}  // namespace volume::test
