#define LOG_TAG "binder-session"

// Sessions: calls out (on the calling thread's chain or a pooled channel), serving calls in, and
// the parcels they carry.

#include "Session.h"

#include <unistd.h>

#include <atomic>

#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include "Limits.h"
#include "Runtime.h"
#include "ThreadSlot.h"

namespace android::rpc {

namespace {

void logForeignProxyOnce() {
    static std::atomic<bool> sLogged{false};
    if (!sLogged.exchange(true)) {
        ALOGE("refusing to send a proxy of another process's object: this transport only "
              "carries objects between the two ends of a connection");
    }
}

// Scratch space for outgoing object tables; reused so that calls allocate nothing here.
struct OutgoingObjects {
    std::vector<WireObject> wire;
    std::vector<int> fds;
};
// The thread's scratch tables, made on its first call that carries objects.
OutgoingObjects& outgoing() {
    if (OutgoingObjects* tables = ThreadSlot<OutgoingObjects>::get()) return *tables;
    return *ThreadSlot<OutgoingObjects>::install(std::make_unique<OutgoingObjects>());
}

}  // namespace

status_t Session::transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) {
    Runtime::checkNotForkedChild();
    FrameHeader header = makeHeader(FrameType::kTransact, 0, 0, 0);
    header.target = id;
    header.code = code;
    header.flags = flags & IBinder::FLAG_ONEWAY;
    if (data.dataSize() > kMaxFrameData) return FAILED_TRANSACTION;
    if (header.flags & IBinder::FLAG_ONEWAY) return sendOneway(header, &data);

    IPCThreadState* self = IPCThreadState::self();
    if (Channel* chained = self->chainChannel(this)) {
        status_t status = sendParcel(chained, header, data);
        if (status == OK) return waitForReply(chained, reply);
        return failedSend(status, reply);
    }
    std::shared_ptr<Channel> channel = acquireCallerChannel();
    if (channel == nullptr) {
        if (reply != nullptr) reply->freeData();
        return DEAD_OBJECT;
    }
    status_t status = sendParcel(channel.get(), header, data);
    status = status == OK ? waitForReply(channel.get(), reply) : failedSend(status, reply);
    releaseCallerChannel(std::move(channel));
    return status;
}

status_t Session::failedSend(status_t status, Parcel* reply) {
    if (status == DEAD_OBJECT) die(nullptr);
    if (reply != nullptr) reply->freeData();
    return status;
}

// A one-way frame goes out on a caller channel that this thread holds while it writes, taken as
// a call takes one (so it may wait for one, or open one). Never on a channel another thread
// holds for a call: the peer's thread that waits there for a nested reply would read the frame
// and run it in place, inside the call it is serving. Nor on this thread's chain.
status_t Session::sendOneway(const FrameHeader& header, const Parcel* parcel) {
    std::shared_ptr<Channel> channel = acquireCallerChannel();
    if (channel == nullptr) return DEAD_OBJECT;
    status_t status = parcel != nullptr ? sendParcel(channel.get(), header, *parcel)
                                        : channel->writeFrame(header, nullptr, nullptr, nullptr);
    if (status == DEAD_OBJECT) die(nullptr);
    releaseCallerChannel(std::move(channel));
    return status;
}

status_t Session::sendParcel(Channel* channel, const FrameHeader& header, const Parcel& parcel) {
    const size_t count = parcel.ipcObjectsCount();
    const size_t dataSize = parcel.dataSize();
    if (dataSize > kMaxFrameData) return FAILED_TRANSACTION;
    if (count == 0) {
        // Bytes alone, the common call and reply: no object table to build.
        return channel->writeBytesFrame(header, parcel.data(), dataSize);
    }
    return sendParcelWithObjects(channel, header, parcel);
}

status_t Session::sendParcelWithObjects(Channel* channel, const FrameHeader& header,
                                        const Parcel& parcel) {
    const size_t count = parcel.ipcObjectsCount();
    const size_t dataSize = parcel.dataSize();
    OutgoingObjects& out = outgoing();
    out.wire.clear();
    out.fds.clear();
    bool exporting = false;
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& object = parcel.ipcObjectAt(i);
        if (object.kind == Parcel::ObjectKind::kFileDescriptor) {
            out.fds.push_back(object.fd);
            continue;
        }
        if (object.binder == nullptr) continue;
        if (object.binder->localBinder() != nullptr) {
            exporting = true;
            continue;
        }
        BpBinder* proxy = object.binder->remoteBinder();
        if (proxy == nullptr || proxy->session().get() != this) {
            logForeignProxyOnce();
            return INVALID_OPERATION;
        }
    }
    if (out.fds.size() > kMaxFrameFds) return FAILED_TRANSACTION;
    // This thread holds `channel` (for a call, a one-way call or a reply).
    // The service calls this process's objects on its reverse channels: without them the
    // object would go out to a peer that can never call it.
    if (exporting && mIsClient) {
        reportForwardSenders();
        if (const status_t status = openReverseChannelsOnce(channel); status != OK) return status;
    }
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& object = parcel.ipcObjectAt(i);
        WireObject wire = {static_cast<uint32_t>(object.offset), 0, 0};
        if (object.kind == Parcel::ObjectKind::kFileDescriptor) {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kFd);
        } else if (object.binder == nullptr) {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kNull);
        } else if (object.binder->localBinder() != nullptr) {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kSenderObject);
            // On failure, what was exported before went with the session's table.
            uint64_t id;
            if (exportObject(object.binder, &id) != OK) return DEAD_OBJECT;
            wire.id = id;
        } else {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kReceiverObject);
            wire.id = returnProxy(object.binder->remoteBinder());
        }
        out.wire.push_back(wire);
    }
    FrameHeader sized = header;
    sized.frameSize = static_cast<uint32_t>(frameSize(dataSize, count));
    sized.dataSize = static_cast<uint32_t>(dataSize);
    sized.objectCount = static_cast<uint32_t>(count);
    sized.fdCount = static_cast<uint32_t>(out.fds.size());
    status_t status = channel->writeFrame(sized, parcel.data(), out.wire.data(), out.fds.data());
    return status;
}

status_t Session::readParcel(Channel* channel, const FrameView& frame, Parcel* parcel) {
    const FrameHeader& h = frame.header;
    if (h.objectCount == 0) {
        // Bytes alone (and so no descriptors: the codec allows none without an object).
        if (parcel == nullptr) return OK;
        const status_t status = parcel->setData(frame.data, h.dataSize);
        if (status != OK) parcel->freeData();
        return status;
    }
    return readParcelWithObjects(channel, frame, parcel);
}

status_t Session::readParcelWithObjects(Channel* channel, const FrameView& frame, Parcel* parcel) {
    const FrameHeader& h = frame.header;
    std::vector<int> fds;
    if (h.fdCount > 0 && !channel->takeFds(h.fdCount, &fds)) return BAD_VALUE;
    std::vector<Parcel::Object> objects;
    objects.reserve(h.objectCount);
    size_t nextFd = 0;
    status_t status = OK;
    for (size_t i = 0; i < h.objectCount && status == OK; ++i) {
        WireObject wire = objectAt(frame, i);
        Parcel::Object object;
        object.offset = wire.offset;
        switch (static_cast<WireObjectKind>(wire.kind)) {
            case WireObjectKind::kNull:
                break;
            case WireObjectKind::kSenderObject:
                object.binder = importProxy(wire.id);
                break;
            case WireObjectKind::kReceiverObject:
                object.binder = takeBackExport(wire.id);
                if (object.binder == nullptr) status = NAME_NOT_FOUND;
                break;
            case WireObjectKind::kFd:
                object.kind = Parcel::ObjectKind::kFileDescriptor;
                object.fd = fds[nextFd++];
                object.ownsFd = true;
                break;
        }
        objects.push_back(std::move(object));
    }
    if (status != OK) {
        for (; nextFd < fds.size(); ++nextFd) close(fds[nextFd]);
        for (auto& object : objects) {
            if (object.kind == Parcel::ObjectKind::kFileDescriptor) close(object.fd);
        }
        return status;
    }
    if (parcel == nullptr) {
        Parcel discarded;
        return discarded.ipcSetDataWithObjects(frame.data, h.dataSize, std::move(objects));
    }
    return parcel->ipcSetDataWithObjects(frame.data, h.dataSize, std::move(objects));
}

// A client waits for the service as long as it takes. The service waits for a client's answer
// (a callback) up to Limits::callbackTimeout(), counted from the request and read again at every
// check (so lowering it also shortens calls in progress); nested calls the client makes meanwhile
// count against it. A client that misses it is treated as broken: the session is dropped. The
// deadline also bounds a frame that arrives a byte at a time (the receive timeout alone counts
// only quiet time), and so does the wait for the session's acknowledgement on a client.
status_t Session::waitForReply(Channel* channel, Parcel* reply) {
    const auto start = mIsClient ? Runtime::Clock::time_point() : Runtime::Clock::now();
    Channel::ReadBound bound;
    for (;;) {
        FrameView frame;
        const char* why = nullptr;
        const Channel::ReadBound* limit = nullptr;
        if (!mIsClient) {
            bound.deadline = start + Limits::callbackTimeout();
            limit = &bound;
        } else if (channel == mFirstChannel && mAckPending.load(std::memory_order_relaxed)) {
            limit = ackBound(&bound);
        }
        Channel::ReadResult result = channel->readFrame(true, &frame, &why, limit);
        if (result == Channel::ReadResult::kWouldBlock) {
            if (mIsClient) {
                // Only the first channel, before the session's acknowledgement, has a deadline.
                if (!ackOverdue(channel)) continue;
            } else if (Runtime::Clock::now() - start < Limits::callbackTimeout()) {
                continue;
            } else {
                ALOGE("dropping connection with pid %d: no reply within %lld ms", mPeerPid,
                      static_cast<long long>(Limits::callbackTimeout().count()));
            }
            die(nullptr);
            if (reply != nullptr) reply->freeData();
            return DEAD_OBJECT;
        }
        if (result != Channel::ReadResult::kFrame) {
            if (result == Channel::ReadResult::kMalformed) protocolError(channel, why);
            die(nullptr);
            if (reply != nullptr) reply->freeData();
            return DEAD_OBJECT;
        }
        // Nothing but the acknowledgement may come first on the session's first channel.
        if (channel == mFirstChannel && mAckPending.load(std::memory_order_relaxed) &&
            frame.header.type != static_cast<uint16_t>(FrameType::kHelloAck)) {
            protocolError(channel, "no answer to the session's hello");
            if (reply != nullptr) reply->freeData();
            return DEAD_OBJECT;
        }
        status_t status = OK;
        switch (handleFrame(channel, frame, &status, reply, nullptr)) {
            case Handled::kContinue:
                continue;
            case Handled::kReply:
                if (status < 0 && reply != nullptr) reply->freeData();
                return status;
            case Handled::kFailed:
                if (reply != nullptr) reply->freeData();
                return DEAD_OBJECT;
        }
    }
}

Session::ServeResult Session::serveOne(Channel* channel, bool blocking, IBinder* heldRoot,
                                       const Channel::ReadBound* bound) {
    FrameView frame;
    const char* why = nullptr;
    switch (channel->readFrame(blocking, &frame, &why, bound)) {
        case Channel::ReadResult::kWouldBlock:
            return ServeResult::kNothing;
        case Channel::ReadResult::kClosed:
            die(nullptr);
            return ServeResult::kFinished;
        case Channel::ReadResult::kMalformed:
            protocolError(channel, why);
            return ServeResult::kFinished;
        case Channel::ReadResult::kFrame:
            break;
    }
    if (static_cast<FrameType>(frame.header.type) == FrameType::kReply) {
        protocolError(channel, "reply without a call");
        return ServeResult::kFinished;
    }
    status_t ignored;
    if (handleFrame(channel, frame, &ignored, nullptr, heldRoot) == Handled::kFailed) {
        return ServeResult::kFinished;
    }
    return ServeResult::kServed;
}

bool Session::serveAvailable(Channel* channel, IBinder* heldRoot) {
    for (;;) {
        switch (serveOne(channel, false, heldRoot)) {
            case ServeResult::kNothing:
                return true;
            case ServeResult::kFinished:
                return false;
            case ServeResult::kServed:
                // Anything not yet buffered is left to the next readiness event: re-arming
                // costs less than a read that finds nothing.
                if (!channel->hasBufferedFrame()) return true;
                break;
        }
    }
}

// Handles one frame read by the channel's reader: serves a call, applies a release, or (for a
// waiting caller, `reply` given) takes the reply.
// Inline in its two callers (the waiting caller and the serving thread), where it runs once
// per frame: the dispatch costs a compare there, not a call.
__attribute__((always_inline)) inline Session::Handled Session::handleFrame(Channel* channel,
                                                                            const FrameView& frame,
                                                                            status_t* status,
                                                                            Parcel* reply,
                                                                            IBinder* heldRoot) {
    switch (static_cast<FrameType>(frame.header.type)) {
        case FrameType::kTransact:
            if (serveTransaction(channel, frame, heldRoot) != OK) return Handled::kFailed;
            return Handled::kContinue;
        case FrameType::kRelease:
            if (!releaseExport(frame.header.target, frame.header.code)) {
                protocolError(channel, "release of an unknown object");
                return Handled::kFailed;
            }
            return Handled::kContinue;
        case FrameType::kReply:
            if (readParcel(channel, frame, reply) != OK) {
                protocolError(channel, "bad objects in a reply");
                return Handled::kFailed;
            }
            *status = frame.header.status;
            return Handled::kReply;
        case FrameType::kHelloAck:
            // The session's acknowledgement, read ahead of the first reply.
            if (mIsClient && acceptSessionAck(channel)) return Handled::kContinue;
            break;
        case FrameType::kHello:
            break;
    }
    protocolError(channel, "unexpected frame");
    return Handled::kFailed;
}

status_t Session::serveTransaction(Channel* channel, const FrameView& frame, IBinder* heldRoot) {
    bool dead = false;
    sp<IBinder> held;
    IBinder* const target = lookupExport(frame.header.target, heldRoot, &held, &dead);
    if (target == nullptr) {
        // A call that was on its way when the session died (the peer was killed, say, and
        // another channel saw it first) finds the exports gone: that is the end of the session,
        // not a fault of the peer.
        if (dead) return DEAD_OBJECT;
        protocolError(channel, "call to an unknown object");
        return BAD_VALUE;
    }
    Parcel data;
    if (readParcel(channel, frame, &data) != OK) {
        if (isDead()) return DEAD_OBJECT;  // objects it names went with the session
        protocolError(channel, "bad objects in a call");
        return BAD_VALUE;
    }
    const bool oneway = (frame.header.flags & IBinder::FLAG_ONEWAY) != 0;
    IPCThreadState* self = IPCThreadState::self();
    // A one-way call has nobody waiting on the channel, so calls made while serving it must not
    // be chained to it.
    const Channel::Sender sender = channel->frameSender();
    self->pushChain(oneway ? nullptr : this, channel, oneway ? 0 : sender.pid, sender.uid);
    Parcel reply;
    status_t result =
            target->transact(frame.header.code, data, &reply, oneway ? IBinder::FLAG_ONEWAY : 0);
    self->popChain();
    if (oneway) return OK;

    FrameHeader header = makeHeader(FrameType::kReply, 0, 0, 0);
    header.status = result;
    status_t sent = result < 0 ? FAILED_TRANSACTION : sendParcel(channel, header, reply);
    if (sent == FAILED_TRANSACTION || sent == INVALID_OPERATION) {
        // Nothing went out: answer with the status alone.
        header.status = result < 0 ? result : sent;
        sent = channel->writeFrame(header, nullptr, nullptr, nullptr);
    }
    if (sent != OK) {
        die(nullptr);
        return DEAD_OBJECT;
    }
    return OK;
}

void Session::protocolError(Channel* channel, const char* why) {
    ALOGE("dropping connection with pid %d: %s", channel->peerPid(), why);
    die(nullptr);
}

}  // namespace android::rpc
