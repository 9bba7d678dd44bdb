#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "StartLine.h"

namespace volume::test {

// Two threads that race one pair of operations per run(), for tests of thousands of rounds.
// The threads last as long as the object and sleep between rounds: a thread started afresh for
// each round waits behind every busy process for its first time slice, and a test on a loaded
// machine then spends minutes starting threads; a thread woken from sleep runs at once.
//
// run() is called from one thread at a time. Whatever the caller wrote before run() is visible
// to both operations, and whatever they wrote is visible to the caller once run() returns.
class RacingPair {
public:
    RacingPair() : mFirst([this] { serve(0); }), mSecond([this] { serve(1); }) {}
    ~RacingPair() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mRoundChanged.notify_all();
        mFirst.join();
        mSecond.join();
    }
    RacingPair(const RacingPair&) = delete;
    RacingPair& operator=(const RacingPair&) = delete;

    // Runs `first` on one thread and `second` on the other, both let go at the same instant
    // (StartLine), and returns once both have returned.
    void run(std::function<void()> first, std::function<void()> second) {
        StartLine start(2);
        std::unique_lock<std::mutex> lock(mMutex);
        mWork[0] = std::move(first);
        mWork[1] = std::move(second);
        mStart = &start;
        mFinished = 0;
        ++mRound;
        mRoundChanged.notify_all();
        mRoundDone.wait(lock, [this] { return mFinished == 2; });
        mWork[0] = nullptr;
        mWork[1] = nullptr;
        mStart = nullptr;
    }

private:
    void serve(int which) {
        uint64_t roundsSeen = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mMutex);
            mRoundChanged.wait(lock, [&] { return mStopping || mRound != roundsSeen; });
            if (mStopping) return;
            roundsSeen = mRound;
            // Neither is touched by run() again until this thread has counted itself finished.
            StartLine* const start = mStart;
            std::function<void()>& work = mWork[which];
            lock.unlock();

            start->arriveAndWait();
            work();

            lock.lock();
            if (++mFinished == 2) mRoundDone.notify_one();
        }
    }

    // Guards the round's fields below; the racing operations run without it.
    std::mutex mMutex;
    std::condition_variable mRoundChanged;  // a new round, or mStopping
    std::condition_variable mRoundDone;     // mFinished reached 2
    std::function<void()> mWork[2];
    StartLine* mStart = nullptr;
    uint64_t mRound = 0;
    int mFinished = 0;
    bool mStopping = false;
    // Last, so that they start once everything they use is constructed.
    std::thread mFirst;
    std::thread mSecond;
};

}  // namespace volume::test
