#pragma once

#include <binder/IBinder.h>

namespace android {

// A local object that receives transactions. transact() runs on the calling thread (in-process
// calls) or on a binder thread (calls from other processes), several at once: subclasses make
// onTransact() and dump() safe for concurrent calls. BBinder itself keeps no mutable state.
class BBinder : public IBinder {
public:
    BBinder();

    // Empty unless a subclass names its interface.
    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t dump(int fd, const Vector<String16>& args) override;

    // Rewinds `data`, answers PING_TRANSACTION itself (NO_ERROR, nothing in the reply), hands
    // every other code to onTransact() and rewinds `reply`. When onTransact() returns a negative
    // status the reply is emptied. A null `reply` (one-way calls) gives onTransact() a scratch
    // parcel that is thrown away.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;

    // A local object never dies from the point of view of its own process.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;

    BBinder* localBinder() override;

protected:
    ~BBinder() override;

    // Handles the platform's own codes: INTERFACE_TRANSACTION writes the descriptor as a
    // String16; DUMP_TRANSACTION reads a file descriptor, an int32 count and that many String16
    // arguments and returns dump(fd, args); every other code gives UNKNOWN_TRANSACTION.
    // Subclasses handle their codes and call this for the rest.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags = 0);

private:
    status_t onDumpTransaction(const Parcel& data);
};

// Base of client proxies: holds a strong reference to the remote binder for its whole life.
// The reference is set once at construction, so remote() is safe from any thread.
class BpRefBase : public virtual RefBase {
protected:
    explicit BpRefBase(const sp<IBinder>& remote);
    ~BpRefBase() override;

    // The binder calls go to; never changes after construction.
    IBinder* remote() const { return mRemote.get(); }

private:
    BpRefBase(const BpRefBase&) = delete;
    BpRefBase& operator=(const BpRefBase&) = delete;

    const sp<IBinder> mRemote;
};

}  // namespace android
