#include <binder/Binder.h>

#include <binder/Parcel.h>

namespace android {

BBinder::BBinder() = default;

BBinder::~BBinder() = default;

const String16& BBinder::getInterfaceDescriptor() const {
    static const String16 sEmptyDescriptor;
    return sEmptyDescriptor;
}

bool BBinder::isBinderAlive() const {
    return true;
}

status_t BBinder::pingBinder() {
    return NO_ERROR;
}

status_t BBinder::dump(int /*fd*/, const Vector<String16>& /*args*/) {
    return NO_ERROR;
}

namespace {
// Nobody reads the reply: one is made for onTransact and dropped. Out of line, so that the
// common call neither builds a third parcel nor reserves room for one on its stack.
__attribute__((noinline)) status_t transactWithScratchReply(BBinder* binder, uint32_t code,
                                                            const Parcel& data, uint32_t flags) {
    Parcel scratch;
    return binder->transact(code, data, &scratch, flags);
}
}  // namespace

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (reply == nullptr) return transactWithScratchReply(this, code, data, flags);
    data.setDataPosition(0);
    Parcel* out = reply;
    // A parcel with a failed write is refused whole, in either direction: its reader would
    // otherwise find later values where the failed one belonged.
    status_t status = data.errorCheck();
    if (status == NO_ERROR) {
        status = code == PING_TRANSACTION ? pingBinder() : onTransact(code, data, out, flags);
    }
    if (status >= 0 && out->errorCheck() != NO_ERROR) status = out->errorCheck();
    if (status < 0) out->freeData();
    out->setDataPosition(0);
    return status;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                              uint32_t /*flags*/) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() {
    return this;
}

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply == nullptr) return BAD_VALUE;
            return reply->writeString16(getInterfaceDescriptor());
        case DUMP_TRANSACTION:
            return onDumpTransaction(data);
        default:
            return UNKNOWN_TRANSACTION;
    }
}

// The request holds the descriptor to write to, an int32 count and that many String16
// arguments. The descriptor stays owned by the request parcel.
status_t BBinder::onDumpTransaction(const Parcel& data) {
    const int fd = data.readFileDescriptor();
    if (fd < 0) return BAD_TYPE;
    int32_t count = 0;
    const status_t status = data.readInt32(&count);
    if (status != NO_ERROR) return status;
    // Every argument takes at least its 4-byte length, which bounds a sound count.
    if (count < 0 || static_cast<size_t>(count) > data.dataAvail() / sizeof(int32_t)) {
        return BAD_VALUE;
    }
    Vector<String16> args;
    for (int32_t i = 0; i < count; ++i) {
        String16 arg;
        if (data.readString16(&arg) != NO_ERROR) return BAD_VALUE;
        args.push_back(arg);
    }
    return dump(fd, args);
}

BpRefBase::BpRefBase(const sp<IBinder>& remote) : mRemote(remote) {}

BpRefBase::~BpRefBase() = default;

}  // namespace android
