/*
 * Carries the notifier calls onEvent, attach and detach over binder. The client half packs an
 * interface token and the arguments into a parcel and returns the int32 it reads from the reply;
 * the server half checks the token, unpacks in the same order, calls the implementation it holds
 * and writes back the result. The parcel does not label its fields, so both halves must keep the
 * same codes and field order.
 */
#include <volume/IVolumeManagerNotifier.h>

#include <volume/Volume.h>

#include "Require.h"

namespace volume {

using android::BBinder;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

// ---- IVolumeManagerNotifier ----

const String16 IVolumeManagerNotifier::descriptor("volume.VolumeManagerNotifier");

// A null binder gives a null interface. A binder that answers to the descriptor in this process is
// returned itself, so calls on it skip the parcels; otherwise a new proxy calls through `obj`.
sp<IVolumeManagerNotifier> IVolumeManagerNotifier::asInterface(const sp<IBinder>& obj) {
    sp<IVolumeManagerNotifier> notifier;
    if (obj == nullptr) return notifier;
    // The downcast is not checked at run time: it rests on the descriptor match alone.
    notifier = static_cast<IVolumeManagerNotifier*>(obj->queryLocalInterface(descriptor).get());
    if (notifier == nullptr) notifier = sp<BpVolumeManagerNotifier>::make(obj);
    return notifier;
}

const String16& IVolumeManagerNotifier::getInterfaceDescriptor() const {
    return descriptor;
}

IVolumeManagerNotifier::IVolumeManagerNotifier() {}

IVolumeManagerNotifier::~IVolumeManagerNotifier() {}

// ---- BpVolumeManagerNotifier ----

namespace {

// Sends one request and returns the reply's result; a failed transaction leaves the reply empty,
// which reads as 0.
int transactForResult(IBinder* remote, uint32_t code, const Parcel& data) {
    Parcel reply;
    (void)remote->transact(code, data, &reply, 0);
    return reply.readInt32();
}

}  // namespace

BpVolumeManagerNotifier::BpVolumeManagerNotifier(const sp<IBinder>& remote)
    : android::BpInterface<IVolumeManagerNotifier>(remote) {}

int BpVolumeManagerNotifier::onEvent(unsigned int code, int value) {
    Parcel data;
    data.writeInterfaceToken(IVolumeManagerNotifier::getInterfaceDescriptor());
    // The unsigned code travels as the int32 with the same bits: 0xffffffff is written as -1 and
    // cast back in onTransact().
    data.writeInt32(static_cast<int32_t>(code));
    data.writeInt32(value);
    return transactForResult(remote(), ON_EVENT, data);
}

int BpVolumeManagerNotifier::attach(const sp<VolumeItf>& volume) {
    Parcel data;
    data.writeInterfaceToken(IVolumeManagerNotifier::getInterfaceDescriptor());
    // serializeVolume() calls the getters of `volume` without a null test, so the caller must pass
    // a volume.
    serializeVolume(data, volume);
    return transactForResult(remote(), ATTACH, data);
}

int BpVolumeManagerNotifier::detach(const sp<VolumeItf>& volume) {
    Parcel data;
    data.writeInterfaceToken(IVolumeManagerNotifier::getInterfaceDescriptor());
    serializeVolume(data, volume);
    return transactForResult(remote(), DETACH, data);
}

// ---- BnVolumeManagerNotifier ----

BnVolumeManagerNotifier::BnVolumeManagerNotifier(const sp<VolumeManagerNotifierItf>& impl) {
    // The forwarding methods use mImpl untested, so a null one is stopped here.
    VOLUME_REQUIRE(impl.get(),
                   "volume::BnVolumeManagerNotifier::BnVolumeManagerNotifier(const "
                   "android::sp<volume::VolumeManagerNotifierItf>&)");
    mImpl = impl;
}

BnVolumeManagerNotifier::~BnVolumeManagerNotifier() {}

int BnVolumeManagerNotifier::onEvent(unsigned int code, int value) {
    return mImpl->onEvent(code, value);
}

int BnVolumeManagerNotifier::attach(const sp<VolumeItf>& volume) {
    return mImpl->attach(volume);
}

int BnVolumeManagerNotifier::detach(const sp<VolumeItf>& volume) {
    return mImpl->detach(volume);
}

status_t BnVolumeManagerNotifier::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags) {
    switch (code) {
        case ON_EVENT: {
            // The check also moves the read position past the token, to the first argument.
            if (!data.checkInterface(this)) return android::PERMISSION_DENIED;
            // Two statements: the code is read before the value.
            unsigned int eventCode = static_cast<uint32_t>(data.readInt32());
            int value = data.readInt32();
            reply->writeInt32(onEvent(eventCode, value));
            return android::NO_ERROR;
        }
        // Both requests have the same layout, so only the call made at the end depends on the
        // code.
        case ATTACH:
        case DETACH: {
            if (!data.checkInterface(this)) return android::PERMISSION_DENIED;
            // The implementation receives a new Volume built from the eight texts, not the
            // sender's object, so it cannot recognise a volume by its address.
            sp<VolumeItf> volume = deserializeVolume(data);
            reply->writeInt32(code == ATTACH ? attach(volume) : detach(volume));
            return android::NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace volume
