#pragma once

#include <stdint.h>

#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#include <volume/VolumeItf.h>
#include <volume/VolumeManagerNotifierItf.h>

namespace volume {

// The binder interface through which the volume service reports events to one client process,
// descriptor "volume.VolumeManagerNotifier". Every call is one synchronous transaction:
//
//   code  request (after the interface token)       reply
//   1     int32 event code (its 32 bits), int32 value  int32 result
//   2     the volume's parcel form (serializeVolume)   int32 result
//   3     the volume's parcel form                     int32 result
//
// Unlike the manager's replies, a reply carries the result alone, with no exception code.
// Note the operation order differs from VolumeManagerNotifierItf's.
class IVolumeManagerNotifier : public android::IInterface {
public:
    enum {
        ON_EVENT = android::IBinder::FIRST_CALL_TRANSACTION,
        ATTACH,
        DETACH,
    };

    // Built when the library is loaded; lives until the process exits.
    static const android::String16 descriptor;

    // Null for a null binder; the stub itself for a BnVolumeManagerNotifier of this process
    // (calls are then direct, with no parcels); otherwise a new BpVolumeManagerNotifier on each
    // call.
    static android::sp<IVolumeManagerNotifier> asInterface(
            const android::sp<android::IBinder>& obj);

    // Always `descriptor`.
    virtual const android::String16& getInterfaceDescriptor() const;

    IVolumeManagerNotifier();
    virtual ~IVolumeManagerNotifier();

    // A generic event with two integers.
    virtual int onEvent(unsigned int code, int value) = 0;
    // `volume` must not be null: its eight texts are written into the request.
    virtual int attach(const android::sp<VolumeItf>& volume) = 0;
    // As attach.
    virtual int detach(const android::sp<VolumeItf>& volume) = 0;
};

// The service-side proxy of a client's notifier stub. Returns the first int32 of the reply; the
// transaction's status is not examined, so a failed call (dead client, rejected token) gives 0.
// Takes no lock; each call blocks its thread until the client has replied.
class BpVolumeManagerNotifier : public android::BpInterface<IVolumeManagerNotifier> {
public:
    // `remote` is the binder of the client's notifier stub.
    explicit BpVolumeManagerNotifier(const android::sp<android::IBinder>& remote);

    //@{
    // The operations of IVolumeManagerNotifier, each one synchronous transaction to the client.
    int onEvent(unsigned int code, int value) override;
    int attach(const android::sp<VolumeItf>& volume) override;
    int detach(const android::sp<VolumeItf>& volume) override;
    //@}
};

// The client's notifier stub: decodes the transactions above and hands each to the client's
// handler, whose result goes back unchanged. Owns the handler: it lives as long as the stub.
//
// Threading: no lock of its own; transactions run on the client's binder threads, several at
// once, and reach the handler on those threads.
class BnVolumeManagerNotifier : public android::BnInterface<IVolumeManagerNotifier> {
public:
    // `impl` must not be null (a fatal assertion, active in every build).
    explicit BnVolumeManagerNotifier(const android::sp<VolumeManagerNotifierItf>& impl);
    ~BnVolumeManagerNotifier() override;

    //@{
    // Forward to the handler and return its result unchanged.
    int onEvent(unsigned int code, int value) override;
    int attach(const android::sp<VolumeItf>& volume) override;
    int detach(const android::sp<VolumeItf>& volume) override;
    //@}

    // Codes 1 to 3 as above; a request whose token names another interface gets
    // PERMISSION_DENIED with nothing read, called or written. Every other code goes to
    // BBinder::onTransact. Flags are not examined.
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;

private:
    android::sp<VolumeManagerNotifierItf> mImpl;  // set once by the constructor, never null
};

}  // namespace volume
