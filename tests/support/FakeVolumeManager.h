#pragma once

#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>
#include <volume/Volume.h>
#include <volume/VolumeManagerImplItf.h>
#include <volume/VolumeManagerNotifierItf.h>

#include <atomic>
#include <string>
#include <vector>

namespace volume::test {

// A service implementation that records the calls reaching it and answers with the values the
// test sets. Keeps the notifier it is given; sets *destroyed (when given) as it goes. Not
// thread-safe: for calls made on the test's thread (directly or through in-process transactions).
class FakeVolumeManager : public VolumeManagerImplItf {
public:
    explicit FakeVolumeManager(std::atomic<bool>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~FakeVolumeManager() override {
        if (mDestroyed != nullptr) *mDestroyed = true;
    }

    int startupResult = 0, shutdownResult = 0, countResult = 0;
    android::sp<VolumeItf> volume;  // what getVolume returns, whatever the index
    android::String8 version;
    unsigned int lastIndex = 0;  // the index of the last getVolume
    int setNotifierCalls = 0;
    android::sp<VolumeManagerNotifierItf> notifier;
    std::vector<std::string> calls;  // every call but setNotifier, in order

    int startup() override { return record("startup"), startupResult; }
    int shutdown() override { return record("shutdown"), shutdownResult; }
    void setNotifier(const android::sp<VolumeManagerNotifierItf>& n) override {
        ++setNotifierCalls;
        notifier = n;
    }
    int getVolumeCount() override { return record("getVolumeCount"), countResult; }
    android::sp<VolumeItf> getVolume(unsigned int index) override {
        record("getVolume");
        lastIndex = index;
        return volume;
    }
    android::String8 getServerVersion() override { return record("getServerVersion"), version; }
    void dump(const android::Vector<android::String16>&, android::String8&) override {
        record("dump");
    }

private:
    void record(const char* call) { calls.push_back(call); }
    std::atomic<bool>* const mDestroyed;
};

// A service implementation with fixed answers: 0 from the int calls, a new default volume, the
// version "test", and a dump that adds nothing. Keeps the notifier it is given (set while the
// stub is made); sets *destroyed (when given) as it goes. Safe on binder threads, as it changes
// nothing after that.
class FixedVolumeManager : public VolumeManagerImplItf {
public:
    explicit FixedVolumeManager(std::atomic<bool>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~FixedVolumeManager() override {
        if (mDestroyed != nullptr) *mDestroyed = true;
    }

    android::sp<VolumeManagerNotifierItf> notifier;

    int startup() override { return 0; }
    int shutdown() override { return 0; }
    void setNotifier(const android::sp<VolumeManagerNotifierItf>& n) override { notifier = n; }
    int getVolumeCount() override { return 0; }
    android::sp<VolumeItf> getVolume(unsigned int) override { return android::sp<Volume>::make(); }
    android::String8 getServerVersion() override { return android::String8("test"); }
    void dump(const android::Vector<android::String16>&, android::String8&) override {}

private:
    std::atomic<bool>* const mDestroyed;
};

}  // namespace volume::test
