// Forwards calls on one remote object, named by mId, to the session that carries them, and keeps
// the recipients to be told when that object dies. The cached descriptor, the recipient list and
// the sent flag are shared between threads under mLock, which is released before the session or a
// recipient is called. Setting the sent flag closes the list: a later linkToDeath is refused.
#define LOG_TAG "BpBinder"

#include <binder/BpBinder.h>

#include <binder/Parcel.h>
#include <log/log.h>

#include "backend/Backend.h"

namespace android {

BpBinder::BpBinder(std::shared_ptr<backend::Connection> session, uint64_t id)
    : mSession(std::move(session)), mId(id) {}

BpBinder::~BpBinder() {
    mSession->proxyDestroyed(this);
}

// Two threads may both ask the remote side, since the call runs without mLock; the first stored
// answer stays, so returned references keep their value. A failed call caches nothing, and the
// next one asks again.
const String16& BpBinder::getInterfaceDescriptor() const {
    {
        Mutex::Autolock lock(mLock);
        if (mDescriptorKnown) return mDescriptor;
    }
    Parcel data;
    Parcel reply;
    static const String16 sEmpty;
    if (mSession->transact(mId, INTERFACE_TRANSACTION, data, &reply, 0) != OK) return sEmpty;
    String16 descriptor = reply.readString16();
    Mutex::Autolock lock(mLock);
    if (!mDescriptorKnown) {
        mDescriptor = descriptor;
        mDescriptorKnown = true;
    }
    return mDescriptor;
}

bool BpBinder::isBinderAlive() const {
    return mSession->isObjectAlive(mId);
}

status_t BpBinder::pingBinder() {
    Parcel data;
    Parcel reply;
    return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::dump(int fd, const Vector<String16>& args) {
    Parcel data;
    Parcel reply;
    data.writeFileDescriptor(fd);
    data.writeInt32(static_cast<int32_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i) data.writeString16(args[i]);
    return transact(DUMP_TRANSACTION, data, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (const status_t failed = data.errorCheck(); failed != NO_ERROR) {
        if (reply != nullptr) reply->freeData();
        return failed;  // nothing is sent: a failed write would shift what the peer reads
    }
    return mSession->transact(mId, code, data, reply, flags);
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    mSession->watchForDeath(mId);
    const bool alive = mSession->isObjectAlive(mId);
    // sendObituary may have run since the liveness check; the sent flag, read under the lock,
    // keeps a recipient from joining a list already delivered.
    Mutex::Autolock lock(mLock);
    if (mObituariesSent || !alive) return DEAD_OBJECT;
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    return NO_ERROR;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    Mutex::Autolock lock(mLock);
    for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
        if (it->recipient == recipient && it->cookie == cookie && it->flags == flags) {
            if (outRecipient != nullptr) *outRecipient = it->recipient;
            mObituaries.erase(it);
            return NO_ERROR;
        }
    }
    return NAME_NOT_FOUND;
}

// Recipients are called after the lock is released, so binderDied may call unlinkToDeath without
// deadlock; it then gets NAME_NOT_FOUND, as the list was swapped out.
void BpBinder::sendObituary() {
    std::vector<Obituary> obituaries;
    {
        Mutex::Autolock lock(mLock);
        if (mObituariesSent) return;
        mObituariesSent = true;
        obituaries.swap(mObituaries);
    }
    const wp<IBinder> who(this);
    for (const Obituary& obituary : obituaries) {
        if (sp<DeathRecipient> recipient = obituary.recipient.promote(); recipient != nullptr) {
            recipient->binderDied(who);
        }
    }
}

bool BpBinder::needsObituary() {
    Mutex::Autolock lock(mLock);
    if (mObituariesSent) return false;
    if (!mObituaries.empty()) return true;
    // With nobody to tell, the death counts as delivered, so a later linkToDeath returns
    // DEAD_OBJECT.
    mObituariesSent = true;
    return false;
}

BpBinder* BpBinder::remoteBinder() {
    return this;
}

}  // namespace android
