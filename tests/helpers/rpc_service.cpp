// A service for the transport tests: publishes one object under the name given as argv[1] and
// serves the codes of rpc_codes.h. Options: --threads N (largest binder pool, default 15;
// "default" leaves the platform's default pool, which may grow when many peers call at once);
// --no-new-threads (once the pool has started, the kernel refuses this process every new thread,
// as when it is out of address space or at its thread limit; prints "NEW THREADS REFUSED", or
// "NEW THREADS ALLOWED" where no such filter can be set); --second NAME2 (publishes a second
// object, which answers kWhich with 2, under NAME2); --start-line FIFO (prints "WAITING", then
// publishes only once a writer has opened and closed the FIFO: several services let go at once).
// Prints "READY <pid>" once published, and one line per notable event.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/String8.h>
#include <utils/Timers.h>

#include "rpc_codes.h"
#include "seccomp_filter.h"

using namespace android;
using namespace rpc_test;

namespace {

class DeathPrinter : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {
        printf("binderDied\n");
        fflush(stdout);
    }
};

class ServiceObject : public BBinder {};

// Set on a thread while it waits for a callback's answer for kCallBackNested.
thread_local bool tCallingBack = false;

class NewObject : public BBinder {
public:
    explicit NewObject(sp<IBinder> held = nullptr) : mHeld(std::move(held)) {}
    ~NewObject() override {
        printf("new object gone nested %d\n", tCallingBack ? 1 : 0);
        fflush(stdout);
    }

private:
    const sp<IBinder> mHeld;
};

class TestService : public BBinder {
public:
    explicit TestService(int32_t which)
        : mWhich(which), mObject(sp<ServiceObject>::make()), mDeath(sp<DeathPrinter>::make()) {}

    status_t dump(int fd, const Vector<String16>& args) override {
        String8 text("dump of rpc_service:");
        for (size_t i = 0; i < args.size(); ++i) {
            text.append(" ");
            text.append(String8(args[i]));
        }
        text.append("\n");
        return write(fd, text.c_str(), text.length()) == static_cast<ssize_t>(text.length())
                       ? NO_ERROR
                       : -errno;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kEcho:
                return reply->writeString8(data.readString8());
            case kWhich:
                return reply->writeInt32(mWhich);
            case kNestedProbe:
                printf("nested probe %d\n", tCallingBack ? 1 : 0);
                fflush(stdout);
                return NO_ERROR;
            case kNewObject:
                return reply->writeStrongBinder(sp<NewObject>::make());
            case kReplyOnceCallerGone: {
                sp<IBinder> caller = data.readStrongBinder();
                if (caller == nullptr) return BAD_VALUE;
                printf("pinging the caller\n");
                fflush(stdout);
                const nsecs_t deadline = systemTime() + seconds_to_nanoseconds(10);
                while (caller->pingBinder() == NO_ERROR && systemTime() < deadline) {
                }
                return reply->writeStrongBinder(sp<NewObject>::make(caller));
            }
            case kIdentity:
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                return reply->writeInt32(
                        static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
            case kCallBackNested:
            case kCallBackFromOtherThread:
                return callBack(code, data, reply);
            case kHold: {
                Mutex::Autolock lock(mLock);
                mHeld.push_back(data.readStrongBinder());
                return NO_ERROR;
            }
            case kDropHeld: {
                std::vector<sp<IBinder>> dropped;
                {
                    Mutex::Autolock lock(mLock);
                    dropped.swap(mHeld);
                }
                return NO_ERROR;
            }
            case kReturnBinder:
                return reply->writeStrongBinder(data.readStrongBinder());
            case kGetServiceObject:
                return reply->writeStrongBinder(mObject);
            case kIsServiceObject:
                return reply->writeInt32(data.readStrongBinder() == mObject ? 1 : 0);
            case kLinkDeath: {
                sp<IBinder> binder = data.readStrongBinder();
                {
                    Mutex::Autolock lock(mLock);
                    mHeld.push_back(binder);
                }
                return reply->writeInt32(binder == nullptr ? BAD_VALUE
                                                           : binder->linkToDeath(mDeath));
            }
            case kQuit:
                exit(0);
            case kOnewayCallBack: {
                sp<IBinder> callback = data.readStrongBinder();
                Parcel request;
                request.writeInt32(7);
                return callback->transact(kCallback, request, nullptr, IBinder::FLAG_ONEWAY);
            }
            case kOnewayIdentity:
                if (flags & IBinder::FLAG_ONEWAY) {
                    printf("oneway pid %d\n", IPCThreadState::self()->getCallingPid());
                    fflush(stdout);
                }
                return reply->writeInt32(IPCThreadState::self()->getCallingPid());
            case kHugeReply: {
                void* room = reply->writeInplace(1024 * 1024 + 16);
                if (room != nullptr) memset(room, 0, 1024 * 1024 + 16);
                return NO_ERROR;
            }
            case kBarrier:
                return reply->writeInt32(barrier(data.readInt32()) ? 1 : 0);
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    status_t callBack(uint32_t code, const Parcel& data, Parcel* reply) {
        sp<IBinder> callback = data.readStrongBinder();
        int32_t x = data.readInt32();
        if (callback == nullptr) return BAD_VALUE;
        status_t status = UNKNOWN_ERROR;
        int32_t answer = 0;
        auto call = [&] {
            Parcel request;
            Parcel answerParcel;
            request.writeInt32(x);
            status = callback->transact(kCallback, request, &answerParcel);
            answer = answerParcel.readInt32();
        };
        if (code == kCallBackNested) {
            tCallingBack = true;
            call();
            tCallingBack = false;
        } else {
            std::thread(call).join();
        }
        if (status != NO_ERROR) return status;
        return reply->writeInt32(answer);
    }

    bool barrier(int32_t n) {
        Mutex::Autolock lock(mLock);
        const int generation = mBarrierGeneration;
        if (++mInsideBarrier >= n) {
            mInsideBarrier = 0;
            ++mBarrierGeneration;
            mBarrierReached.broadcast();
            return true;
        }
        const nsecs_t deadline = systemTime() + seconds_to_nanoseconds(10);
        while (generation == mBarrierGeneration) {
            nsecs_t left = deadline - systemTime();
            if (left <= 0) return false;
            mBarrierReached.waitRelative(mLock, left);
        }
        return true;
    }

    Mutex mLock;
    Condition mBarrierReached;
    int mInsideBarrier = 0;
    int mBarrierGeneration = 0;
    std::vector<sp<IBinder>> mHeld;
    const int32_t mWhich;
    const sp<ServiceObject> mObject;
    const sp<DeathPrinter> mDeath;
};

}  // namespace

// Makes every later thread creation of this process fail with EAGAIN: clone3 (the C library
// then reports its error without falling back) and clone with CLONE_THREAD; processes can still
// be forked. True when a thread started afterwards was refused.
bool refuseNewThreads() {
    struct sock_filter filter[] = {
            SECCOMP_TEST_FILTER_PREFIX,
#ifdef __NR_clone3
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (!seccomp_test::installFilter(filter)) return false;
    try {
        std::thread([] {}).join();
        return false;  // the filter does not apply here (an emulator, say)
    } catch (const std::system_error&) {
        return true;
    }
}

// Returns once a writer has come and gone on the FIFO at `path` (a reader that opened it before
// any writer sees no hang-up until then).
static void waitAtStartLine(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("start line");
        exit(2);
    }
    printf("WAITING\n");
    fflush(stdout);
    struct pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: rpc_service NAME [--threads N]\n");
        return 2;
    }
    size_t threads = 15;
    bool defaultPool = false;
    bool noNewThreads = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--no-new-threads") == 0) noNewThreads = true;
    }
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--threads") != 0) continue;
        defaultPool = strcmp(argv[i + 1], "default") == 0;
        if (!defaultPool) threads = strtoul(argv[i + 1], nullptr, 10);
    }
    if (!defaultPool) (void)ProcessState::self()->setThreadPoolMaxThreadCount(threads);
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--start-line") == 0) waitAtStartLine(argv[i + 1]);
    }
    sp<TestService> service = sp<TestService>::make(1);
    status_t status = defaultServiceManager()->addService(String16(argv[1]), service);
    sp<TestService> second;
    for (int i = 2; status == NO_ERROR && i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--second") != 0) continue;
        second = sp<TestService>::make(2);
        status = defaultServiceManager()->addService(String16(argv[i + 1]), second);
    }
    if (status != NO_ERROR) {
        printf("addService failed %d\n", status);
        return 1;
    }
    // With one thread, the main thread is the only binder thread.
    if (threads > 1) ProcessState::self()->startThreadPool();
    if (noNewThreads) {
        printf(refuseNewThreads() ? "NEW THREADS REFUSED\n" : "NEW THREADS ALLOWED\n");
    }
    printf("READY %d\n", getpid());
    fflush(stdout);
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
