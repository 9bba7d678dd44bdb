#define LOG_TAG "IVolumeManager"

#include <volume/IVolumeManager.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <binder/IPCThreadState.h>
#include <log/log.h>
#include <utils/Errors.h>

#include <volume/Volume.h>
#include <volume/VolumeManagerNotifierWapper.h>

#include "Require.h"

namespace volume {

using android::AutoMutex;
using android::IBinder;
using android::IPCThreadState;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Vector;
using android::wp;

const String16 IVolumeManager::descriptor("volume.VolumeManager");

IVolumeManager::IVolumeManager() {}

IVolumeManager::~IVolumeManager() {}

const String16& IVolumeManager::getInterfaceDescriptor() const {
    return descriptor;
}

sp<IVolumeManager> IVolumeManager::asInterface(const sp<IBinder>& obj) {
    if (obj == nullptr) return nullptr;
    sp<android::IInterface> local = obj->queryLocalInterface(descriptor);
    if (local != nullptr) return static_cast<IVolumeManager*>(local.get());
    return new BpVolumeManager(obj);
}

// ---------------------------------------------------------------------------------------------
// Client proxy

BpVolumeManager::BpVolumeManager(const sp<IBinder>& impl) : BpInterface<IVolumeManager>(impl) {}

int BpVolumeManager::transactForInt(uint32_t code) {
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(IVolumeManager::getInterfaceDescriptor());
    remote()->transact(code, data, &reply, 0);
    reply.readExceptionCode();
    return reply.readInt32();
}

int BpVolumeManager::transactWithBinder(uint32_t code, const sp<IBinder>& binder) {
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(IVolumeManager::getInterfaceDescriptor());
    data.writeStrongBinder(binder);
    remote()->transact(code, data, &reply, 0);
    reply.readExceptionCode();
    return reply.readInt32();
}

int BpVolumeManager::startup() {
    return transactForInt(STARTUP);
}

int BpVolumeManager::shutdown() {
    return transactForInt(SHUTDOWN);
}

int BpVolumeManager::addNotifier(const sp<IBinder>& notifier) {
    return transactWithBinder(ADD_NOTIFIER, notifier);
}

int BpVolumeManager::removeNotifier(const sp<IBinder>& notifier) {
    return transactWithBinder(REMOVE_NOTIFIER, notifier);
}

int BpVolumeManager::getVolumeCount() {
    return transactForInt(GET_VOLUME_COUNT);
}

sp<VolumeItf> BpVolumeManager::getVolume(unsigned int index) {
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(IVolumeManager::getInterfaceDescriptor());
    data.writeInt32(static_cast<int32_t>(index));
    remote()->transact(GET_VOLUME, data, &reply, 0);
    reply.readExceptionCode();
    return deserializeVolume(reply);
}

namespace {
void logFailedCheck(const char* function, int check, status_t status) {
    if (status != android::NO_ERROR) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s %d:check return value failed", function,
                            check);
    }
}
}  // namespace

String8 BpVolumeManager::getServerVersion() {
    Parcel data;
    Parcel reply;
    logFailedCheck("getServerVersion", 111,
                   data.writeInterfaceToken(IVolumeManager::getInterfaceDescriptor()));
    logFailedCheck("getServerVersion", 112,
                   remote()->transact(GET_SERVER_VERSION, data, &reply, 0));
    logFailedCheck("getServerVersion", 113, reply.readExceptionCode());
    return reply.readString8();
}

// ---------------------------------------------------------------------------------------------
// Service stub: transaction dispatch

namespace {
// The volume written when the implementation breaks its promise and returns null: eight empty
// texts, the same volume a client reads from a failed call.
sp<VolumeItf> volumeOrEmpty(const sp<VolumeItf>& volume) {
    if (volume != nullptr) return volume;
    String8 empty;
    return new Volume(empty, empty, empty, empty, empty, empty, empty, empty);
}
}  // namespace

namespace {

std::atomic<AdminCallers> sAdminCallers{AdminCallers::kServiceUserOrRoot};

// True when the caller of the transaction being served may make the administrative request
// `request`; otherwise logs one line naming the caller.
bool admitAdminCaller(const char* request) {
    if (sAdminCallers.load(std::memory_order_relaxed) == AdminCallers::kAnyone) return true;
    const IPCThreadState* self = IPCThreadState::self();
    const uid_t uid = self->getCallingUid();
    if (uid == 0 || uid == geteuid()) return true;
    __android_log_print(ANDROID_LOG_WARN, LOG_TAG,
                        "%s refused: caller pid %d uid %u is neither the service's user nor root",
                        request, static_cast<int>(self->getCallingPid()),
                        static_cast<unsigned int>(uid));
    return false;
}

bool isOneWay(uint32_t flags) {
    return (flags & IBinder::FLAG_ONEWAY) != 0;
}

}  // namespace

void setAdminCallers(AdminCallers callers) {
    sAdminCallers.store(callers, std::memory_order_relaxed);
}

AdminCallers adminCallers() {
    return sAdminCallers.load(std::memory_order_relaxed);
}

status_t BnVolumeManager::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
    if (code < ADD_NOTIFIER || code > GET_SERVER_VERSION) {
        if (code == DUMP_TRANSACTION && !admitAdminCaller("dump")) {
            return android::PERMISSION_DENIED;
        }
        return BBinder::onTransact(code, data, reply, flags);
    }
    reply->writeInt32(0);
    if (!data.checkInterface(this)) return android::PERMISSION_DENIED;
    switch (code) {
        case ADD_NOTIFIER:
        case REMOVE_NOTIFIER: {
            sp<IBinder> notifier = data.readStrongBinder();
            // A one-way call reports no caller (pid 0): its registration would have no owner.
            if (isOneWay(flags)) {
                reply->writeInt32(android::INVALID_OPERATION);
            } else {
                reply->writeInt32(code == ADD_NOTIFIER ? addNotifier(notifier)
                                                       : removeNotifier(notifier));
            }
            break;
        }
        case STARTUP:
            reply->writeInt32(admitAdminCaller("startup") ? startup() : android::PERMISSION_DENIED);
            break;
        case SHUTDOWN:
            reply->writeInt32(admitAdminCaller("shutdown") ? shutdown()
                                                           : android::PERMISSION_DENIED);
            break;
        case GET_VOLUME_COUNT:
            reply->writeInt32(getVolumeCount());
            break;
        case GET_VOLUME:
            serializeVolume(*reply,
                            volumeOrEmpty(getVolume(static_cast<unsigned int>(data.readInt32()))));
            break;
        case GET_SERVER_VERSION:
            reply->writeString8(getServerVersion());
            break;
    }
    return android::NO_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Service stub: construction and forwarding

BnVolumeManager::BnVolumeManager(const sp<VolumeManagerImplItf>& impl) {
    VOLUME_REQUIRE(impl.get(),
                   "volume::BnVolumeManager::BnVolumeManager(const "
                   "android::sp<volume::VolumeManagerImplItf>&)");
    mImpl = impl;
    mNotifierProxy = new VolumeManagerNotifierProxy();
    mImpl->setNotifier(sp<VolumeManagerNotifierItf>(mNotifierProxy));
}

BnVolumeManager::~BnVolumeManager() {}

int BnVolumeManager::startup() {
    return mImpl->startup();
}

int BnVolumeManager::shutdown() {
    return mImpl->shutdown();
}

int BnVolumeManager::getVolumeCount() {
    return mImpl->getVolumeCount();
}

sp<VolumeItf> BnVolumeManager::getVolume(unsigned int index) {
    return mImpl->getVolume(index);
}

String8 BnVolumeManager::getServerVersion() {
    return mImpl->getServerVersion();
}

// ---------------------------------------------------------------------------------------------
// Service stub: notifier registry

namespace {
unsigned int callingPid() {
    return static_cast<unsigned int>(IPCThreadState::self()->getCallingPid());
}
}  // namespace

int BnVolumeManager::addNotifier(const sp<IBinder>& notifier) {
    if (notifier == nullptr) return android::BAD_VALUE;
    const unsigned int pid = callingPid();
    // Pid 0 is the platform's answer for a one-way call, never a client's own id.
    if (pid == 0) return android::INVALID_OPERATION;
    // An object of this process that another process sends cannot be that process's notifier
    // (it is typically this very stub sent back), and no death notice would end its registration.
    if (notifier->localBinder() != nullptr && pid != static_cast<unsigned int>(getpid())) {
        return android::BAD_VALUE;
    }
    // What is looked at outside mLock, or leaves the registry, is released after mLock.
    // The registration last found under the key: its binder, and its recipient (held, so that
    // no later recipient can take its address).
    sp<IBinder> registered;
    sp<VolumeManagerNotifierDeathRecipient> found;
    Registration stale;
    Registration undone;
    status_t linked;
    for (;;) {
        sp<VolumeManagerNotifierDeathRecipient> nowFound;
        sp<IBinder> nowRegistered;
        {
            AutoMutex lock(mLock);
            const ssize_t index = mDeathRecipients.indexOfKey(pid);
            if (index < 0 || mDeathRecipients.valueAt(static_cast<size_t>(index)) == found) {
                // The key is free, or still holds the registration found dead below.
                if (index >= 0) stale = takeRegistrationLocked(pid);
                linked = addRegistrationLocked(pid, notifier, &undone);
                break;
            }
            nowFound = mDeathRecipients.valueAt(static_cast<size_t>(index));
            nowRegistered =
                    android::IInterface::asBinder(mNotifiers.valueFor(pid)->mNotifier.get());
        }
        // Replaced after mLock: what was found before may have left the registry meanwhile, and
        // these may be its last references (a proxy's destructor talks to its transport).
        found = std::move(nowFound);
        registered = std::move(nowRegistered);
        // A dead binder's registration stays until its death notice has run on a binder thread.
        // Refusing meanwhile would tell the caller (a client whose connection was dropped and
        // that came back at once, or a new process with a reused id) that it is registered, and
        // the notice would then end that registration: a dead one gives way instead. Asked with
        // mLock released: a proxy's answer comes from its transport, which, where this process
        // opened the connection, looks at it and may end the session there and then.
        if (registered->isBinderAlive()) return android::ALREADY_EXISTS;
    }
    // Its notice, if still to come, finds another recipient under the key and removes nothing.
    if (stale.recipient != nullptr) (void)registered->unlinkToDeath(stale.recipient, nullptr, 0);
    return linked;
}

status_t BnVolumeManager::addRegistrationLocked(unsigned int pid, const sp<IBinder>& notifier,
                                                Registration* undone) {
    sp<VolumeManagerNotifierWapper> wrapper = new VolumeManagerNotifierWapper(notifier);
    mNotifiers.add(pid, wrapper);
    mNotifierProxy->addNotifier(wp<VolumeManagerNotifierItf>(wrapper));
    sp<VolumeManagerNotifierDeathRecipient> recipient = new VolumeManagerNotifierDeathRecipient(
            sp<BnVolumeManager>(this), static_cast<int>(pid));
    mDeathRecipients.add(pid, recipient);
    const status_t linked = notifier->linkToDeath(recipient, nullptr, 0);
    // A binder of this process cannot be watched (INVALID_OPERATION) and needs no watching: it
    // lives as long as the service. A remote binder that cannot be watched would keep its
    // registration for ever once its process is gone, so that registration is undone.
    if (linked == android::NO_ERROR || notifier->localBinder() != nullptr) return 0;
    *undone = takeRegistrationLocked(pid);
    return linked;
}

int BnVolumeManager::removeNotifier(const sp<IBinder>& notifier) {
    if (notifier == nullptr) return android::BAD_VALUE;
    const unsigned int pid = callingPid();
    // Pid 0 is the platform's answer for a one-way call: it names nobody's registration.
    if (pid == 0) return android::INVALID_OPERATION;
    Registration removed;  // released after mLock
    {
        AutoMutex lock(mLock);
        if (mNotifiers.indexOfKey(pid) < 0) return android::NAME_NOT_FOUND;
        removed = takeRegistrationLocked(pid);
        // The link was made on the registered binder, which need not be the one given here; the
        // wrapper holds it.
        sp<IBinder> linked = android::IInterface::asBinder(removed.wrapper->mNotifier.get());
        if (linked != nullptr) linked->unlinkToDeath(removed.recipient, nullptr, 0);
    }
    return 0;
}

BnVolumeManager::Registration BnVolumeManager::takeRegistrationLocked(unsigned int pid) {
    Registration taken;
    taken.wrapper = mNotifiers.valueFor(pid);
    mNotifierProxy->removeNotifier(wp<VolumeManagerNotifierItf>(taken.wrapper));
    mNotifiers.removeItem(pid);
    taken.recipient = mDeathRecipients.valueFor(pid);
    mDeathRecipients.removeItem(pid);
    return taken;
}

void BnVolumeManager::onNotifierDied(unsigned int pid,
                                     const VolumeManagerNotifierDeathRecipient* recipient) {
    Registration removed;  // released after mLock
    AutoMutex lock(mLock);
    const ssize_t index = mDeathRecipients.indexOfKey(pid);
    // After a removal, or once the process id has registered anew, the key holds nothing or
    // another recipient: this notice then has nothing left to remove.
    if (index < 0 || mDeathRecipients.valueAt(static_cast<size_t>(index)).get() != recipient) {
        return;
    }
    removed = takeRegistrationLocked(pid);
}

// ---------------------------------------------------------------------------------------------
// Service stub: dump

namespace {

constexpr size_t kHeaderBufferSize = 256;
constexpr size_t kLineBufferSize = 1024;

using Clock = std::chrono::steady_clock;

// Waits until `fd` takes more bytes, has failed (the write then says how), or `deadline` passes.
bool waitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        struct pollfd pfd = {fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready > 0) return (pfd.revents & POLLNVAL) == 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Writes `length` bytes with `writeSome` (a non-blocking write: bytes written, or -1 and errno)
// until they are all out, the descriptor fails, or `deadline` passes.
template <typename WriteSome>
void writeUntil(int fd, const char* bytes, size_t length, Clock::time_point deadline,
                WriteSome writeSome) {
    while (length > 0) {
        const ssize_t written = writeSome(bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable(fd, deadline)) return;
        } else {
            return;  // the reader is gone, or the descriptor cannot be written
        }
    }
}

// Keeps SIGPIPE from this thread for its scope. A SIGPIPE raised meanwhile for the thread is
// discarded, unless one was pending already, which is left as it was.
class ScopedSigpipeBlock {
public:
    ScopedSigpipeBlock() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mPipe, &mPrevious);
        mWasPending = isPending();
    }
    ~ScopedSigpipeBlock() {
        if (!mWasPending && isPending()) {
            const struct timespec now = {0, 0};
            while (sigtimedwait(&mPipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr);
    }
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
    bool isPending() {
        sigset_t pending;
        sigemptyset(&pending);
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t mPipe;
    sigset_t mPrevious;
    bool mWasPending = false;
};

// A pipe of the dump's own, non-blocking at both ends. Owns its ends; they close with it.
class PrivatePipe {
public:
    PrivatePipe() {
        if (pipe2(mEnds, O_NONBLOCK | O_CLOEXEC) != 0) mEnds[0] = mEnds[1] = -1;
    }
    ~PrivatePipe() {
        if (!valid()) return;
        close(mEnds[0]);
        close(mEnds[1]);
    }
    PrivatePipe(const PrivatePipe&) = delete;
    PrivatePipe& operator=(const PrivatePipe&) = delete;

    bool valid() const { return mEnds[0] >= 0; }
    int readEnd() const { return mEnds[0]; }
    // Queues as many of `length` bytes as the pipe has room for; returns how many.
    size_t queue(const char* bytes, size_t length) {
        ssize_t written;
        while ((written = ::write(mEnds[1], bytes, length)) < 0 && errno == EINTR) {
        }
        return written > 0 ? static_cast<size_t>(written) : 0;
    }

private:
    int mEnds[2];
};

enum class SpliceOutcome {
    kDone,     // all moved, or given up (the deadline passed, `fd` failed)
    kRefused,  // nothing moved: the kernel cannot splice into `fd` (pipe to pipe came in 2.6.31)
};

// Moves `length` bytes into the pipe `fd` through a pipe of the dump's own until they are all
// out, `fd` fails, or `deadline` passes. splice with SPLICE_F_NONBLOCK does not wait for room
// whatever file status flags `fd` has, so whoever shares `fd` cannot make this block. Without a
// pipe of its own (no descriptor left) nothing is written.
SpliceOutcome spliceUntil(int fd, const char* bytes, size_t length, Clock::time_point deadline) {
    PrivatePipe own;
    if (!own.valid()) return SpliceOutcome::kDone;
    size_t queued = 0;
    bool moved = false;
    while (length > 0 || queued > 0) {
        const size_t taken = own.queue(bytes, length);
        bytes += taken;
        length -= taken;
        queued += taken;
        const ssize_t spliced =
                splice(own.readEnd(), nullptr, fd, nullptr, queued, SPLICE_F_NONBLOCK);
        if (spliced > 0) {
            queued -= static_cast<size_t>(spliced);
            moved = true;
        } else if (spliced < 0 && errno == EINTR) {
            continue;
        } else if (spliced < 0 && errno == EAGAIN) {
            if (!waitWritable(fd, deadline)) return SpliceOutcome::kDone;
        } else {
            const bool refused = spliced < 0 && errno == EINVAL && !moved;
            return refused ? SpliceOutcome::kRefused : SpliceOutcome::kDone;  // EPIPE and the like
        }
    }
    return SpliceOutcome::kDone;
}

// writeUntil's write for descriptors other than sockets.
auto plainWrite(int fd) {
    return [fd](const char* at, size_t n) { return ::write(fd, at, n); };
}

// Switches `fd` to non-blocking for the length of the write and then restores its file status
// flags. Those belong to the open file description, which the requester and any other dump into
// the same descriptor share: one of them can turn blocking back on meanwhile (the write may then
// block past `deadline`), and the restore undoes what they set. Only for descriptors the kernel
// offers no per-call non-blocking write for.
void writeSwitchedToNonBlocking(int fd, const char* bytes, size_t length,
                                Clock::time_point deadline) {
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags < 0) return;
    const bool switched = (statusFlags & O_NONBLOCK) == 0;
    if (switched && fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != 0) return;
    writeUntil(fd, bytes, length, deadline, plainWrite(fd));
    if (switched) (void)fcntl(fd, F_SETFL, statusFlags);
}

// Writes the report to the requester's descriptor with a deadline and without SIGPIPE (see
// BnVolumeManager::dump), touching the descriptor's file status flags only where the kernel has
// no per-call way. Reports nothing.
void writeReport(int fd, const char* bytes, size_t length) {
    const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(BnVolumeManager::kDumpWriteDeadlineMs);
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        writeUntil(fd, bytes, length, deadline, [fd](const char* at, size_t n) {
            return ::send(fd, at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        return;
    }
    ScopedSigpipeBlock noSigpipe;
    if (S_ISREG(st.st_mode)) {  // a write to it never waits for room, O_NONBLOCK or not
        writeUntil(fd, bytes, length, deadline, plainWrite(fd));
    } else if (!S_ISFIFO(st.st_mode) ||
               spliceUntil(fd, bytes, length, deadline) == SpliceOutcome::kRefused) {
        writeSwitchedToNonBlocking(fd, bytes, length, deadline);
    }
}

}  // namespace

status_t BnVolumeManager::dump(int fd, const Vector<String16>& args) {
    String8 report;
    char header[kHeaderBufferSize];
    snprintf(header, sizeof header, "-[%s]-\n", String8(IVolumeManager::descriptor).c_str());
    report.append(header);
    if (args.size() >= 1 && args[0] == String16("notifier")) {
        dumpRegistry(report);
    } else {
        mImpl->dump(args, report);
    }
    writeReport(fd, report.c_str(), report.length());  // its outcome is not reported
    return android::NO_ERROR;
}

void BnVolumeManager::dumpRegistry(String8& report) {
    char line[kLineBufferSize];
    AutoMutex lock(mLock);
    const size_t count = mNotifiers.size();
    snprintf(line, sizeof line, "notifier size[%d]\n", static_cast<int>(count));
    report.append(line);
    for (size_t i = 0; i < count; ++i) {
        const int pid = static_cast<int>(mNotifiers.keyAt(i));
        sp<VolumeManagerNotifierWapper> notifier = mNotifiers.valueAt(i);
        VOLUME_REQUIRE(notifier.get(),
                       "virtual status_t volume::BnVolumeManager::dump(int, const "
                       "android::Vector<android::String16>&)");
        // The whole address: exactly 8 digits where addresses have 32 bits, all of them where
        // they are wider.
        snprintf(line, sizeof line, "notifier[0x%08" PRIxPTR "] pid[%d] \n",
                 reinterpret_cast<uintptr_t>(notifier.get()), pid);
        report.append(line);
    }
}

// ---------------------------------------------------------------------------------------------
// Death recipient

VolumeManagerNotifierDeathRecipient::VolumeManagerNotifierDeathRecipient(
        const sp<BnVolumeManager>& manager, int pid)
    : mPid(0) {
    VOLUME_REQUIRE(manager.get(),
                   "volume::VolumeManagerNotifierDeathRecipient::"
                   "VolumeManagerNotifierDeathRecipient(const "
                   "android::sp<volume::BnVolumeManager>&, int)");
    mManager = manager;
    mPid = pid;
}

VolumeManagerNotifierDeathRecipient::~VolumeManagerNotifierDeathRecipient() {}

void VolumeManagerNotifierDeathRecipient::binderDied(const wp<IBinder>& /*who*/) {
    __android_log_print(ANDROID_LOG_WARN, LOG_TAG, "Application PID[%d] die", mPid);
    mManager->onNotifierDied(static_cast<unsigned int>(mPid), this);
}

}  // namespace volume
