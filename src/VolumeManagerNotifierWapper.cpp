#include <volume/VolumeManagerNotifierWapper.h>

#include <assert.h>

// The C library's assertion failure. <assert.h> declares it only without NDEBUG; the checks below
// stay active in every build, so declare it here as the C library defines it.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

// A broken precondition of the caller: ends the process naming the expression, this file and the
// function, in every build (unlike assert, which NDEBUG removes).
#define VOLUME_REQUIRE(expr, function) \
    ((expr) ? static_cast<void>(0) : __assert_fail(#expr, __FILE__, __LINE__, function))

namespace volume {

using android::IBinder;
using android::sp;

VolumeManagerNotifierWapper::VolumeManagerNotifierWapper(const sp<IBinder>& notifier) {
    VOLUME_REQUIRE(notifier.get(),
                   "volume::VolumeManagerNotifierWapper::VolumeManagerNotifierWapper(const "
                   "android::sp<android::IBinder>&)");
    mNotifier = IVolumeManagerNotifier::asInterface(notifier);
}

int VolumeManagerNotifierWapper::attach(const sp<VolumeItf>& volume) {
    return mNotifier->attach(volume);
}

int VolumeManagerNotifierWapper::detach(const sp<VolumeItf>& volume) {
    return mNotifier->detach(volume);
}

int VolumeManagerNotifierWapper::onEvent(unsigned int code, int value) {
    return mNotifier->onEvent(code, value);
}

VolumeManagerNotifierWapper::~VolumeManagerNotifierWapper() {}

}  // namespace volume
