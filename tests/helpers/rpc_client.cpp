// A client for the transport tests: looks up argv[1] and makes argv[2] echo calls, each checked,
// then checks that the service sees this process's pid. Prints "DONE <pid>" on success or
// "FAIL <reason>". With argv[2] "link" it instead gives the service a local object to link a
// death recipient to, prints "LINKED" and waits to be killed; with "hold" it makes the identity
// call alone, prints "HELD <pid>" and waits to be killed, keeping its connection. With "burst"
// it starts, as soon as it has the proxy, threads that make their first calls at once (echoes,
// one carrying a local object, and a death link), so that the session's later channels are
// opened while its first call is still on its way; prints "DONE <pid>" when every one succeeded.
// With "outlive" it asks the service to quit, calls until a call finds it gone, drops the proxy
// and prints "DONE <pid>" when nothing of this process (which starts no binder threads) kept it.
// With "watch" it prints "WATCHING" and then looks the name up again and again, each time
// dropping what it found, until it is killed; the first lookup that finds nothing prints
// "MISSED" and ends it.
// With "nofds-call" it gives the service an object (so its reverse channels open), makes every
// later socket() fail with EMFILE (as when no descriptor is left), and calls while another
// thread's call holds the only forward channel (until this process has logged that it cannot
// open another); prints "calls <first status> <second status>". With "nofds-object" its
// sockets fail so first, then it gives the service an object to call back from another thread;
// prints "object call <status>".
// With "call-and-stay" it starts its binder threads and makes a kReplyOnceCallerGone call with an
// object of its own, which lasts until it is killed.

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String8.h>

#include "LogCapture.h"
#include "rpc_codes.h"
#include "seccomp_filter.h"

using namespace android;

static int fail(const char* why) {
    printf("FAIL %s\n", why);
    return 1;
}

namespace {

class Recipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {}
};

// Every thread's first call is made while the others make theirs.
int burst(const sp<IBinder>& service) {
    constexpr int kEchoThreads = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kEchoThreads; ++i) {
        threads.emplace_back([&, i] {
            String8 text = String8::format("client %d thread %d", getpid(), i);
            Parcel data, reply;
            data.writeString8(text);
            if (service->transact(rpc_test::kEcho, data, &reply) != NO_ERROR ||
                reply.readString8() != text) {
                ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        Parcel data, reply;
        data.writeStrongBinder(sp<BBinder>::make());
        if (service->transact(rpc_test::kHold, data, &reply) != NO_ERROR) ++failures;
    });
    sp<Recipient> recipient = sp<Recipient>::make();
    threads.emplace_back([&] {
        if (service->linkToDeath(recipient) != NO_ERROR) ++failures;
    });
    for (std::thread& thread : threads) thread.join();
    if (failures.load() != 0) return fail("burst");
    printf("DONE %d\n", getpid());
    return 0;
}

// Outlives the service while holding its proxy, then checks that the proxy was let go.
int outlive(sp<IBinder> service) {
    const wp<IBinder> weak = service;
    Parcel quit, none;
    if (service->transact(rpc_test::kQuit, quit, &none, IBinder::FLAG_ONEWAY) != NO_ERROR) {
        return fail("quit");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    status_t status = NO_ERROR;
    while (status == NO_ERROR && std::chrono::steady_clock::now() < deadline) {
        Parcel data, reply;
        data.writeString8(String8("still there?"));
        status = service->transact(rpc_test::kEcho, data, &reply);
    }
    if (status != DEAD_OBJECT) return fail("the service did not go");
    service.clear();
    if (weak.promote() != nullptr) return fail("the dead service's proxy was kept");
    printf("DONE %d\n", getpid());
    return 0;
}

// From now on every socket() of this process fails with EMFILE, as when it has no descriptor
// left (a filter, not a lowered limit: the sanitizers' own checks need descriptors). False when
// no such filter can be set here.
bool refuseNewSockets() {
    struct sock_filter filter[] = {
            SECCOMP_TEST_FILTER_PREFIX,
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return seccomp_test::installFilter(filter);
}

// Answers kCallback(x) with x + 1 once `ready` has returned (it waits, bounded), after saying
// it was called.
class WaitingCallback : public BBinder {
public:
    WaitingCallback(std::function<void()> ready) : mReady(std::move(ready)) {}
    bool waitUntilCalled() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mCalled; });
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != rpc_test::kCallback) return BBinder::onTransact(code, data, reply, flags);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalled = true;
            mChanged.notify_all();
        }
        mReady();
        return reply->writeInt32(data.readInt32() + 1);
    }

private:
    const std::function<void()> mReady;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mCalled = false;
};

// Where no seccomp filter can be set (an emulator that runs the program's system calls as its
// own refuses them, and kernels without seccomp), the nofds modes say so instead of testing.
int noSocketFilter() {
    printf("SKIP no socket filter\n");
    return 0;
}

// The "nofds-call" and "nofds-object" modes (see the top).
int withoutDescriptors(const sp<IBinder>& service, const std::string& mode) {
    ProcessState::self()->startThreadPool();
    volume::test::LogCapture log;
    if (mode == "nofds-object") {
        auto callback = sp<WaitingCallback>::make([] {});
        if (!refuseNewSockets()) return noSocketFilter();
        Parcel data, reply;
        data.writeStrongBinder(callback);
        data.writeInt32(1);
        const status_t status = service->transact(rpc_test::kCallBackFromOtherThread, data, &reply);
        printf("object call %d\n", status);
        return 0;
    }
    {
        Parcel data, reply;
        data.writeStrongBinder(sp<BBinder>::make());
        if (service->transact(rpc_test::kHold, data, &reply) != NO_ERROR) return fail("hold");
    }
    auto callback = sp<WaitingCallback>::make(
            [&] { (void)log.waitFor("cannot open a forward channel", std::chrono::seconds(5)); });
    // Before the holder starts: it only waits for `go` and calls on the channel already open.
    if (!refuseNewSockets()) return noSocketFilter();
    std::promise<void> go;
    status_t first = UNKNOWN_ERROR;
    std::thread holder([&] {
        go.get_future().wait();
        Parcel data, reply;
        data.writeStrongBinder(callback);
        data.writeInt32(1);
        first = service->transact(rpc_test::kCallBackNested, data, &reply);
    });
    go.set_value();
    if (!callback->waitUntilCalled()) return fail("no callback");
    Parcel data, reply;
    data.writeString8(String8("while the only channel is busy"));
    const status_t second = service->transact(rpc_test::kEcho, data, &reply);
    holder.join();
    printf("calls %d %d\n", first, second);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: rpc_client NAME CALLS");
    sp<IBinder> service = defaultServiceManager()->getService(String16(argv[1]));
    if (service == nullptr) return fail("no service");
    if (strcmp(argv[2], "burst") == 0) return burst(service);
    if (strcmp(argv[2], "outlive") == 0) return outlive(std::move(service));
    if (strcmp(argv[2], "watch") == 0) {
        service = nullptr;
        printf("WATCHING\n");
        fflush(stdout);
        while (defaultServiceManager()->checkService(String16(argv[1])) != nullptr) {
        }
        printf("MISSED\n");
        fflush(stdout);
        return 0;
    }
    if (strncmp(argv[2], "nofds-", 6) == 0) return withoutDescriptors(service, argv[2]);
    if (strcmp(argv[2], "call-and-stay") == 0) {
        ProcessState::self()->startThreadPool();
        Parcel data, reply;
        data.writeStrongBinder(sp<BBinder>::make());
        (void)service->transact(rpc_test::kReplyOnceCallerGone, data, &reply);
        return fail("the call ended");
    }
    if (strcmp(argv[2], "link") == 0) {
        sp<BBinder> local = sp<BBinder>::make();
        Parcel data, reply;
        data.writeStrongBinder(local);
        if (service->transact(rpc_test::kLinkDeath, data, &reply) != NO_ERROR) return fail("link");
        if (reply.readInt32() != NO_ERROR) return fail("linkToDeath");
        printf("LINKED\n");
        fflush(stdout);
        for (;;) pause();
    }
    const bool hold = strcmp(argv[2], "hold") == 0;
    long calls = hold ? 0 : strtol(argv[2], nullptr, 10);
    for (long i = 0; i < calls; ++i) {
        String8 text = String8::format("client %d call %ld", getpid(), i);
        Parcel data, reply;
        data.writeString8(text);
        if (service->transact(rpc_test::kEcho, data, &reply) != NO_ERROR) return fail("status");
        if (reply.readString8() != text) return fail("echo");
    }
    Parcel data, reply;
    if (service->transact(rpc_test::kIdentity, data, &reply) != NO_ERROR) return fail("identity");
    if (reply.readInt32() != getpid()) return fail("pid");
    if (hold) {
        printf("HELD %d\n", getpid());
        fflush(stdout);
        for (;;) pause();
    }
    printf("DONE %d\n", getpid());
    return 0;
}
