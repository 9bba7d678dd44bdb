#pragma once

#include <stdint.h>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/Vector.h>

// Packs four characters big-first into a 32-bit code: B_PACK_CHARS('_', 'P', 'N', 'G') is
// 0x5f504e47.
#define B_PACK_CHARS(c1, c2, c3, c4)                                         \
    ((static_cast<uint32_t>(c1) << 24) | (static_cast<uint32_t>(c2) << 16) | \
     (static_cast<uint32_t>(c3) << 8) | static_cast<uint32_t>(c4))

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

// An object that can receive transactions: either a local object (BBinder) or a proxy of an
// object in another process (BpBinder). Reference counted; safe to share between threads, each
// implementation states its own threading.
class IBinder : public virtual RefBase {
public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,

        PING_TRANSACTION = B_PACK_CHARS('_', 'P', 'N', 'G'),
        DUMP_TRANSACTION = B_PACK_CHARS('_', 'D', 'M', 'P'),
        SHELL_COMMAND_TRANSACTION = B_PACK_CHARS('_', 'C', 'M', 'D'),
        INTERFACE_TRANSACTION = B_PACK_CHARS('_', 'N', 'T', 'F'),
        SYSPROPS_TRANSACTION = B_PACK_CHARS('_', 'S', 'P', 'R'),

        // The call has no reply and the caller does not wait for it.
        FLAG_ONEWAY = 0x00000001,
    };

    IBinder();

    // The local interface object implementing `descriptor`, when this binder is a local object
    // of that interface; null otherwise (always null for a proxy).
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

    virtual const String16& getInterfaceDescriptor() const = 0;
    virtual bool isBinderAlive() const = 0;
    virtual status_t pingBinder() = 0;
    virtual status_t dump(int fd, const Vector<String16>& args) = 0;

    // Sends `code` with `data`; unless FLAG_ONEWAY is set, waits for the answer in `reply`. A
    // negative status leaves `reply` without data. A parcel with a failed write
    // (Parcel::errorCheck) is refused: `data` with that status before anything is sent, a reply
    // with its status in place of the answer.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) = 0;

    // Told once when the process owning a linked object dies. The runtime holds recipients
    // weakly: whoever links keeps the recipient alive.
    class DeathRecipient : public virtual RefBase {
    public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Only proxies can be linked; a local object answers INVALID_OPERATION.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0) = 0;
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0,
                                   wp<DeathRecipient>* outRecipient = nullptr) = 0;

    // A local object returns itself from localBinder(), a proxy from remoteBinder(); the other
    // one gives null.
    virtual BBinder* localBinder();
    virtual BpBinder* remoteBinder();

protected:
    virtual ~IBinder();
};

}  // namespace android
