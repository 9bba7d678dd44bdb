#define LOG_TAG "binder-kernel"

#include "CommandLoop.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include "Driver.h"
#include "ParcelTranslation.h"
#include "ThreadSlot.h"

namespace android::kernel {

namespace {

// A reply larger than this has its buffer given back at once rather than with the thread's next
// command, so that an idle caller does not hold much of the process's receive buffer.
constexpr size_t kFreeAtOnce = 64 * 1024;

}  // namespace

CommandLoop& CommandLoop::forThread(const std::shared_ptr<Driver>& driver) {
    // Read on every call: the slot's pointer, no call (see ThreadSlot.h).
    CommandLoop* loop = ThreadSlot<CommandLoop>::get();
    if (loop == nullptr || loop->mDriver != driver) {
        loop = ThreadSlot<CommandLoop>::install(
                std::unique_ptr<CommandLoop>(new CommandLoop(driver)));
    }
    return *loop;
}

CommandLoop::CommandLoop(std::shared_ptr<Driver> driver) : mDriver(std::move(driver)) {
    mOut.reserve(256);
}

CommandLoop::~CommandLoop() {
    // Not in a forked child: the connection, and the driver's record of this thread, are the
    // parent's.
    if (mDriver->pid() != getpid()) return;
    // Buffers given back and references answered must not be lost with the thread.
    if (!mOut.empty()) (void)talk(false);
    // The driver keeps a record of every thread that talked to it until the thread says it is
    // gone or the process ends.
    int32_t unused = 0;
    (void)ioctl(mDriver->fd(), BINDER_THREAD_EXIT, &unused);
}

template <typename Arg>
void CommandLoop::queue(uint32_t code, const Arg& arg) {
    const Command<Arg> command = {code, arg};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&command);
    mOut.insert(mOut.end(), bytes, bytes + sizeof command);
}

void CommandLoop::queue(uint32_t code) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&code);
    mOut.insert(mOut.end(), bytes, bytes + sizeof code);
}

status_t CommandLoop::talk(bool read) {
    for (;;) {
        const bool wantRead = read && mInPos >= mInSize;
        if (mOut.empty() && !wantRead) return NO_ERROR;
        struct binder_write_read bwr = {};
        bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.data());
        bwr.write_size = mOut.size();
        if (wantRead) {
            bwr.read_buffer = reinterpret_cast<uintptr_t>(mIn);
            bwr.read_size = sizeof mIn;
        }
        driverExchangeOrder();
        const int rc = ioctl(mDriver->fd(), BINDER_WRITE_READ, &bwr);
        const int error = errno;
        driverExchangeOrder();
        mOut.erase(mOut.begin(), mOut.begin() + static_cast<ptrdiff_t>(bwr.write_consumed));
        if (wantRead) {
            mInSize = bwr.read_consumed;
            mInPos = 0;
        }
        if (rc == 0 && mOut.empty()) return NO_ERROR;
        if (rc != 0 && error != EINTR && error != EAGAIN) return -error;
        if (rc == 0 && wantRead) return NO_ERROR;  // read something; the rest goes next time
    }
}

bool CommandLoop::readWord(uint32_t* value) {
    return readArg(value);
}

template <typename T>
bool CommandLoop::readArg(T* value) {
    if (mInSize - mInPos < sizeof(T)) {
        mInPos = mInSize;
        return false;
    }
    memcpy(value, mIn + mInPos, sizeof(T));
    mInPos += sizeof(T);
    return true;
}

void CommandLoop::freeBuffer(binder_uintptr_t buffer) {
    queue(BC_FREE_BUFFER, buffer);
}

void CommandLoop::discardBuffer(const binder_transaction_data& tr) {
    closeReceivedDescriptors(reinterpret_cast<const uint8_t*>(tr.data.ptr.buffer), tr.data_size,
                             reinterpret_cast<const uint8_t*>(tr.data.ptr.offsets),
                             tr.offsets_size / sizeof(binder_size_t));
    freeBuffer(tr.data.ptr.buffer);
}

status_t CommandLoop::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                               uint32_t flags) {
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    if (reply != nullptr) reply->freeData();
    DriverBuffer buffer;
    if (status_t status = toDriverBuffer(*mDriver, data, &buffer); status != NO_ERROR) {
        return status;
    }
    binder_transaction_data tr = {};
    tr.target.handle = handle;
    tr.code = code;
    tr.flags = oneway ? TF_ONE_WAY : TF_ACCEPT_FDS;
    tr.data_size = buffer.size;
    tr.offsets_size = buffer.offsets.size() * sizeof(binder_size_t);
    tr.data.ptr.buffer = reinterpret_cast<uintptr_t>(buffer.data);
    tr.data.ptr.offsets = reinterpret_cast<uintptr_t>(buffer.offsets.data());
    queue(BC_TRANSACTION, tr);
    Parcel scratch;
    const status_t status = waitFor(oneway ? nullptr : reply != nullptr ? reply : &scratch);
    if (mAnswerQueued) {
        mAnswerQueued = false;
        (void)talk(false);
    }
    return status;
}

status_t CommandLoop::waitFor(Parcel* reply) {
    for (;;) {
        if (status_t status = talk(true); status != NO_ERROR) return status;
        uint32_t cmd;
        while (readWord(&cmd)) {
            switch (cmd) {
                case BR_TRANSACTION_COMPLETE:
                // In place of the completion of a one-way call: the call was queued, and the
                // target has much one-way work from this process waiting, or is frozen.
                case BR_ONEWAY_SPAM_SUSPECT:
                case kTransactionPendingFrozen:
                    if (reply == nullptr) return NO_ERROR;
                    break;
                case BR_DEAD_REPLY:
                    return DEAD_OBJECT;
                case BR_FAILED_REPLY:
                case BR_FROZEN_REPLY:
                    return FAILED_TRANSACTION;
                case BR_REPLY: {
                    binder_transaction_data tr;
                    if (!readArg(&tr)) return FAILED_TRANSACTION;
                    if (reply == nullptr) {
                        discardBuffer(tr);
                        break;
                    }
                    return readReply(tr, reply);
                }
                default:
                    execute(cmd);
            }
        }
    }
}

status_t CommandLoop::readReply(const binder_transaction_data& tr, Parcel* reply) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(tr.data.ptr.buffer);
    status_t status = NO_ERROR;
    if ((tr.flags & TF_STATUS_CODE) != 0) {
        // Only the status is read: anything else the peer sent with it is let go.
        status = FAILED_TRANSACTION;
        if (tr.data_size >= sizeof(int32_t)) memcpy(&status, bytes, sizeof(int32_t));
        reply->freeData();
        discardBuffer(tr);
    } else {
        status = fromDriverBuffer(*mDriver, bytes, tr.data_size,
                                  reinterpret_cast<const uint8_t*>(tr.data.ptr.offsets),
                                  tr.offsets_size / sizeof(binder_size_t), reply);
        if (status != NO_ERROR) status = FAILED_TRANSACTION;
        freeBuffer(tr.data.ptr.buffer);
    }
    if (tr.data_size >= kFreeAtOnce) (void)talk(false);
    return status;
}

void CommandLoop::serveTransaction(const binder_transaction_data& tr) {
    const bool oneway = (tr.flags & TF_ONE_WAY) != 0;
    Parcel data;
    status_t status =
            fromDriverBuffer(*mDriver, reinterpret_cast<const uint8_t*>(tr.data.ptr.buffer),
                             tr.data_size, reinterpret_cast<const uint8_t*>(tr.data.ptr.offsets),
                             tr.offsets_size / sizeof(binder_size_t), &data);
    // A synchronous call's buffer goes back at once; a one-way call's only after it ran, since
    // the driver hands the object its next one-way call when the buffer is freed, and one-way
    // calls to one object run one at a time, in order.
    if (!oneway) freeBuffer(tr.data.ptr.buffer);
    Parcel reply;
    if (status == NO_ERROR) {
        // The object is alive: the caller holds a strong reference to its node.
        sp<BBinder> target = tr.target.ptr != 0 ? reinterpret_cast<BBinder*>(tr.cookie) : nullptr;
        if (target != nullptr) {
            IPCThreadState* self = IPCThreadState::self();
            self->pushChain(nullptr, nullptr, oneway ? 0 : tr.sender_pid, tr.sender_euid);
            status = target->transact(tr.code, data, &reply, oneway ? IBinder::FLAG_ONEWAY : 0);
            self->popChain();
        } else {
            status = UNKNOWN_TRANSACTION;
        }
    }
    data.freeData();
    if (oneway) {
        freeBuffer(tr.data.ptr.buffer);
        return;
    }
    DriverBuffer buffer;
    binder_transaction_data answer = {};
    if (status >= 0) status = toDriverBuffer(*mDriver, reply, &buffer);
    if (status < 0) {
        answer.flags = TF_STATUS_CODE;
        answer.data_size = sizeof status;
        answer.data.ptr.buffer = reinterpret_cast<uintptr_t>(&status);
    } else {
        answer.data_size = buffer.size;
        answer.offsets_size = buffer.offsets.size() * sizeof(binder_size_t);
        answer.data.ptr.buffer = reinterpret_cast<uintptr_t>(buffer.data);
        answer.data.ptr.offsets = reinterpret_cast<uintptr_t>(buffer.offsets.data());
    }
    queue(BC_REPLY, answer);
    if (status_t sent = waitFor(nullptr); sent != NO_ERROR && sent != DEAD_OBJECT) {
        ALOGW("reply to pid %d not delivered: %d", static_cast<int>(tr.sender_pid), sent);
    }
}

void CommandLoop::execute(uint32_t cmd) {
    switch (cmd) {
        case BR_NOOP:
        case BR_OK:
        case BR_FINISHED:
        case BR_TRANSACTION_COMPLETE:
        case BR_ONEWAY_SPAM_SUSPECT:
        case kTransactionPendingFrozen:
            return;
        case BR_ERROR: {
            int32_t error = 0;
            (void)readArg(&error);
            ALOGE("driver error %d", error);
            return;
        }
        case BR_INCREFS:
        case BR_ACQUIRE:
        case BR_RELEASE:
        case BR_DECREFS: {
            binder_ptr_cookie node;
            if (!readArg(&node)) return;
            auto* refs = reinterpret_cast<RefBase::weakref_type*>(node.ptr);
            auto* object = reinterpret_cast<BBinder*>(node.cookie);
            mDriver->noteDriverReference(object, cmd == BR_INCREFS || cmd == BR_ACQUIRE ? 1 : -1);
            if (cmd == BR_INCREFS) {
                refs->incWeak(mDriver.get());
                queue(BC_INCREFS_DONE, node);
                mAnswerQueued = true;
            } else if (cmd == BR_ACQUIRE) {
                object->incStrong(mDriver.get());
                queue(BC_ACQUIRE_DONE, node);
                mAnswerQueued = true;
            } else if (cmd == BR_RELEASE) {
                object->decStrong(mDriver.get());
            } else {
                refs->decWeak(mDriver.get());
            }
            return;
        }
        case BR_TRANSACTION: {
            binder_transaction_data tr;
            if (readArg(&tr)) serveTransaction(tr);
            return;
        }
        case BR_REPLY: {
            binder_transaction_data tr;
            if (readArg(&tr)) discardBuffer(tr);
            return;
        }
        case BR_DEAD_BINDER: {
            binder_uintptr_t cookie;
            if (!readArg(&cookie)) return;
            queue(BC_DEAD_BINDER_DONE, cookie);
            (void)talk(false);
            mDriver->deathArrived(cookie);
            return;
        }
        case BR_CLEAR_DEATH_NOTIFICATION_DONE: {
            binder_uintptr_t cookie;
            (void)readArg(&cookie);
            return;
        }
        case BR_SPAWN_LOOPER:
            mDriver->spawnPoolThread(false);
            return;
        case BR_DEAD_REPLY:
        case BR_FAILED_REPLY:
        case BR_FROZEN_REPLY:
            return;
        default:
            // The code says how long its argument is: what follows it is still handled (a
            // transaction dropped here would never have its buffer given back, nor its caller an
            // answer).
            ALOGW("unexpected driver command 0x%x; passing over its %u bytes", cmd, _IOC_SIZE(cmd));
            mInPos += std::min<size_t>(_IOC_SIZE(cmd), mInSize - mInPos);
    }
}

void CommandLoop::serve(bool isMain) {
    IPCThreadState::self()->setPoolThread();
    queue(isMain ? BC_ENTER_LOOPER : BC_REGISTER_LOOPER);
    for (;;) {
        if (status_t status = talk(true); status != NO_ERROR) {
            LOG_ALWAYS_FATAL_IF(status == -EBADF || status == -EINVAL,
                                "binder pool thread cannot talk to the driver: %s",
                                strerror(-status));
            continue;
        }
        uint32_t cmd;
        while (readWord(&cmd)) execute(cmd);
    }
}

}  // namespace android::kernel
