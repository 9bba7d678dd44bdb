#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include <binder/IBinder.h>
#include <utils/Mutex.h>
#include <utils/String16.h>

namespace android {

namespace backend {
class Connection;
}

// The proxy of an object that lives in another process. Created only by the transport when an
// object arrives from a peer; there is one proxy per (connection, remote object) at a time, so the
// same object arriving twice gives the same proxy. Safe to use from any thread.
//
// Ownership: a proxy holds its connection (a socket session, or the process's binder driver)
// strongly; the connection holds its proxies weakly. While a
// proxy lives, the owning process keeps the object alive for it; when the last strong reference
// to the proxy goes, the owner is told and lets its reference go.
class BpBinder : public IBinder {
public:
    BpBinder(std::shared_ptr<backend::Connection> session, uint64_t id);

    // Asks the remote object with INTERFACE_TRANSACTION the first time; the answer is kept. An
    // unreachable object gives an empty descriptor (not kept).
    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t dump(int fd, const Vector<String16>& args) override;
    // DEAD_OBJECT (reply emptied) once the owning process is gone; FAILED_TRANSACTION for a
    // parcel over the size limit; INVALID_OPERATION for a parcel carrying a proxy of a third
    // process's object. Nothing is sent in those cases.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;

    // BAD_VALUE for a null recipient, DEAD_OBJECT when the owner is already gone.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    // NAME_NOT_FOUND when no link with this recipient, cookie and flags exists.
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;

    BpBinder* remoteBinder() override;

    // Transport internals.
    const std::shared_ptr<backend::Connection>& session() const { return mSession; }
    uint64_t remoteId() const { return mId; }
    // Runs the death notices once, on the calling (binder) thread, holding no lock while the
    // recipients run.
    void sendObituary() EXCLUDES(mLock);
    // For the owner's death: true when recipients are linked, and sendObituary must run for
    // them. Otherwise marks the notices sent, so that a later linkToDeath finds the proxy dead,
    // and nothing needs to wait for a binder thread (a process may have none).
    bool needsObituary() EXCLUDES(mLock);
    // References received for this proxy and not yet released; guarded by the session's lock
    // (the session is the only user).
    uint64_t receivedRefs = 1;

protected:
    ~BpBinder() override;

private:
    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    const std::shared_ptr<backend::Connection> mSession;
    const uint64_t mId;

    mutable Mutex mLock;
    std::vector<Obituary> mObituaries GUARDED_BY(mLock);
    bool mObituariesSent GUARDED_BY(mLock) = false;
    mutable bool mDescriptorKnown GUARDED_BY(mLock) = false;
    // Written once, under mLock, before mDescriptorKnown; never changed after.
    mutable String16 mDescriptor;
};

}  // namespace android
