#define LOG_TAG "binder-kernel"

#include "Driver.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <binder/BpBinder.h>
#include <log/log.h>

#include "CommandLoop.h"
#include "DriverProtocol.h"

namespace android::kernel {

namespace {

// The device of this process, as a forked child must let go of it: its descriptor holds the
// parent's driver connection open (the driver would not see the parent die while a child lives).
// The mapping is not the child's to let go of: the driver marks it VM_DONTCOPY, so the child never
// has it, and whatever the child maps later may take its address.
std::atomic<int> sDeviceFd{-1};
std::atomic<bool> sForkedChild{false};

void letGoInForkedChild() {
    sForkedChild.store(true, std::memory_order_relaxed);
    const int fd = sDeviceFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    // The number stays taken (by /dev/null), so that nothing else gets it in the child.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup3(null, fd, O_CLOEXEC);
        close(null);
    }
}

bool inForkedChild() {
    return sForkedChild.load(std::memory_order_relaxed);
}

}  // namespace

void checkNotForkedChild() {
    LOG_ALWAYS_FATAL_IF(inForkedChild(),
                        "binder used in a process forked from one whose binder runtime had "
                        "started (pid %d): the driver connection belongs to the parent; a child "
                        "must exec a new program to use binder",
                        static_cast<int>(getpid()));
}

std::shared_ptr<Driver> Driver::open(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ALOGE("cannot open binder device %s: %s", device.c_str(), strerror(errno));
        return nullptr;
    }
    struct binder_version version = {};
    if (ioctl(fd, BINDER_VERSION, &version) != 0 ||
        version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
        ALOGE("binder device %s speaks protocol %d, not %d", device.c_str(),
              version.protocol_version, BINDER_CURRENT_PROTOCOL_VERSION);
        close(fd);
        return nullptr;
    }
    void* map = mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    if (map == MAP_FAILED) {
        ALOGE("cannot map binder device %s: %s", device.c_str(), strerror(errno));
        close(fd);
        return nullptr;
    }
    std::shared_ptr<Driver> driver(new Driver(device, fd, map));
    (void)driver->setMaxThreads(kDefaultMaxThreads);
    sDeviceFd.store(fd, std::memory_order_relaxed);
    static const int sAtFork = pthread_atfork(nullptr, nullptr, letGoInForkedChild);
    (void)sAtFork;
    return driver;
}

Driver::Driver(std::string device, int fd, void* map)
    : mDevice(std::move(device)), mFd(fd), mMap(map), mPid(getpid()) {}

Driver::~Driver() {
    munmap(mMap, kMapSize);
    close(mFd);
}

status_t Driver::writeCommands(const void* commands, size_t size) {
    struct binder_write_read bwr = {};
    bwr.write_buffer = reinterpret_cast<uintptr_t>(commands);
    bwr.write_size = size;
    while (bwr.write_consumed < bwr.write_size) {
        driverExchangeOrder();
        if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0 && errno != EINTR) return -errno;
    }
    return NO_ERROR;
}

status_t Driver::transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags) {
    checkNotForkedChild();
    return CommandLoop::forThread(shared_from_this())
            .transact(static_cast<uint32_t>(handle), code, data, reply, flags);
}

bool Driver::isObjectAlive(uint64_t handle) {
    Mutex::Autolock lock(mLock);
    auto state = mHandles.find(static_cast<uint32_t>(handle));
    return state == mHandles.end() || !state->second.dead;
}

sp<IBinder> Driver::proxyFor(uint32_t handle) {
    // Before the lock, which another thread of the parent may have held at the fork.
    checkNotForkedChild();
    Mutex::Autolock lock(mLock);
    HandleState& state = mHandles[handle];
    if (state.current != nullptr) {
        if (sp<BpBinder> proxy = state.ref.promote(); proxy != nullptr) return proxy;
    }
    // Our own references, written before the buffer that brought the handle, and with it the
    // driver's temporary reference, is freed: a strong one per proxy, and for the first proxy of
    // the handle a weak one and the death notice, which stay while any proxy of it lives.
    struct __attribute__((packed)) {
        Command<uint32_t> acquire;
        Command<uint32_t> weak;
        Command<binder_handle_cookie> death;
    } commands = {{BC_ACQUIRE, handle},
                  {BC_INCREFS, handle},
                  {BC_REQUEST_DEATH_NOTIFICATION, {handle, 0}}};
    size_t size = sizeof commands.acquire;
    if (state.proxies == 0) {
        state.cookie = mNextCookie++;
        commands.death.arg.cookie = state.cookie;
        mCookies[state.cookie] = handle;
        size = sizeof commands;
    }
    if (status_t status = writeCommands(&commands, size); status != NO_ERROR) {
        ALOGE("cannot take a reference on handle %u: %s", handle, strerror(-status));
    }
    sp<BpBinder> proxy = sp<BpBinder>::make(shared_from_this(), handle);
    state.current = proxy.get();
    state.ref = proxy;
    ++state.proxies;
    return proxy;
}

void Driver::proxyDestroyed(BpBinder* proxy) {
    // A proxy the child inherited holds nothing of the child's: the references are the parent's,
    // and mLock may have been held by another thread of the parent at the fork.
    if (inForkedChild()) return;
    const uint32_t handle = static_cast<uint32_t>(proxy->remoteId());
    Mutex::Autolock lock(mLock);
    auto state = mHandles.find(handle);
    if (state == mHandles.end()) return;
    if (state->second.current == proxy) state->second.current = nullptr;
    if (--state->second.proxies > 0) {
        const Command<uint32_t> release = {BC_RELEASE, handle};
        (void)writeCommands(&release, sizeof release);
        return;
    }
    // The notice is cleared while the handle still exists, then the strong reference goes, and
    // the weak one last: the driver forgets the handle then.
    struct __attribute__((packed)) {
        Command<binder_handle_cookie> clear;
        Command<uint32_t> release;
        Command<uint32_t> weak;
    } last = {{BC_CLEAR_DEATH_NOTIFICATION, {handle, state->second.cookie}},
              {BC_RELEASE, handle},
              {BC_DECREFS, handle}};
    mCookies.erase(state->second.cookie);
    mHandles.erase(state);
    (void)writeCommands(&last, sizeof last);
}

void Driver::deathArrived(uint64_t cookie) {
    sp<BpBinder> proxy;
    {
        Mutex::Autolock lock(mLock);
        auto it = mCookies.find(cookie);
        if (it == mCookies.end()) return;
        HandleState& state = mHandles[it->second];
        state.dead = true;
        if (state.current != nullptr) proxy = state.ref.promote();
    }
    if (proxy != nullptr) proxy->sendObituary();
}

void Driver::noteDriverReference(const void* object, int delta) {
    Mutex::Autolock lock(mLock);
    if ((mDriverReferences[object] += delta) == 0) mDriverReferences.erase(object);
}

bool Driver::setMaxThreads(size_t maxThreads) {
    if (maxThreads == 0) return false;
    // The first pool thread enters the looper by itself and is not counted by the driver.
    uint32_t spawned = static_cast<uint32_t>(maxThreads - 1);
    return ioctl(mFd, BINDER_SET_MAX_THREADS, &spawned) == 0;
}

void Driver::startThreadPool() {
    {
        Mutex::Autolock lock(mLock);
        if (mPoolStarted) return;
        mPoolStarted = true;
    }
    spawnPoolThread(true);
}

void Driver::spawnPoolThread(bool isMain) {
    size_t number;
    {
        Mutex::Autolock lock(mLock);
        number = ++mSpawned;
    }
    try {
        std::thread([self = shared_from_this(), isMain, number] {
            char name[16];
            snprintf(name, sizeof name, "binder:%d_%zu", static_cast<int>(getpid()), number);
            pthread_setname_np(pthread_self(), name);
            self->joinThreadPool(isMain);
        }).detach();
    } catch (const std::system_error& error) {
        // The pool goes on with the threads it has. The driver, which counts the thread it
        // asked for as coming until one registers, asks for no other.
        ALOGE("binder pool: cannot start thread %zu (%s)", number, error.what());
    }
}

void Driver::joinThreadPool(bool isMain) {
    CommandLoop::forThread(shared_from_this()).serve(isMain);
}

std::shared_ptr<Driver> driverFor(const std::string& device) {
    static Mutex* const sLock = new Mutex();
    // Immortal: pool threads may still use it while the process exits.
    static std::shared_ptr<Driver>* const sDriver = new std::shared_ptr<Driver>();
    checkNotForkedChild();
    Mutex::Autolock lock(*sLock);
    if (*sDriver == nullptr) *sDriver = Driver::open(device);
    return *sDriver;
}

}  // namespace android::kernel
