#pragma once

#include <utils/RefBase.h>
#include <volume/VolumeItf.h>
#include <volume/VolumeManagerNotifierItf.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace volume::test {

// A client's handler that counts every call it gets; it answers an event with the event's value
// and a volume with 0. The count may be read while calls arrive on other threads.
class CountingNotifier : public virtual VolumeManagerNotifierItf {
public:
    std::atomic<int> events{0};

    int attach(const android::sp<VolumeItf>&) override { return ++events, 0; }
    int detach(const android::sp<VolumeItf>&) override { return ++events, 0; }
    int onEvent(unsigned int, int value) override { return ++events, value; }
};

// A client's handler that records every call (what, with which arguments, on which thread) and
// answers each with `result`. Sets *destroyed (when given) as it goes. Not thread-safe: for
// calls made on the test's thread, directly or through in-process transactions.
class RecordingNotifier : public virtual VolumeManagerNotifierItf {
public:
    struct Call {
        std::string operation;  // "attach", "detach" or "onEvent"
        unsigned int code = 0;
        int value = 0;
        android::sp<VolumeItf> volume;
        std::thread::id thread;
    };

    explicit RecordingNotifier(int result, bool* destroyed = nullptr)
        : mResult(result), mDestroyed(destroyed) {}
    ~RecordingNotifier() override {
        if (mDestroyed != nullptr) *mDestroyed = true;
    }

    int attach(const android::sp<VolumeItf>& volume) override {
        return record("attach", 0, 0, volume);
    }
    int detach(const android::sp<VolumeItf>& volume) override {
        return record("detach", 0, 0, volume);
    }
    int onEvent(unsigned int code, int value) override {
        return record("onEvent", code, value, nullptr);
    }

    std::vector<Call> calls;

private:
    int record(const char* operation, unsigned int code, int value, android::sp<VolumeItf> volume) {
        Call call;
        call.operation = operation;
        call.code = code;
        call.value = value;
        call.volume = volume;
        call.thread = std::this_thread::get_id();
        calls.push_back(call);
        return mResult;
    }
    const int mResult;
    bool* const mDestroyed;
};

}  // namespace volume::test
