/*
 * Converts parcels to and from the driver's layout, in which a binder or descriptor is a
 * flat_binder_object inside the data, found through an array of offsets. Outgoing, toDriverBuffer
 * writes the results of flatten into a copy of the data; incoming, fromDriverBuffer turns the
 * objects back into local pointers, proxies or owned descriptors. The two must agree on the
 * cookie: flatten stores the BBinder pointer there, and fromDriverBuffer casts it back.
 */
#include "ParcelTranslation.h"

#include <string.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/BpBinder.h>

#include "Driver.h"

namespace android::kernel {

namespace {

constexpr size_t kObjectSize = sizeof(::flat_binder_object);

::flat_binder_object flatten(const Driver& driver, const Parcel::Object& object, status_t* status) {
    ::flat_binder_object flat{};
    if (object.kind == Parcel::ObjectKind::kFileDescriptor) {
        flat.hdr.type = BINDER_TYPE_FD;
        flat.handle = static_cast<uint32_t>(object.fd);
        return flat;
    }
    flat.hdr.type = BINDER_TYPE_BINDER;
    // Pointer and cookie stay zero, which fromDriverBuffer reads back as a null binder.
    if (object.binder == nullptr) return flat;
    if (BBinder* local = object.binder->localBinder(); local != nullptr) {
        flat.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS;
        flat.binder = reinterpret_cast<uintptr_t>(local->getWeakRefs());
        flat.cookie = reinterpret_cast<uintptr_t>(local);
        return flat;
    }
    BpBinder* proxy = object.binder->remoteBinder();
    // A handle number means something only on the connection that issued it, so a proxy of another
    // session cannot be sent here.
    if (proxy == nullptr || proxy->session().get() != &driver) {
        *status = INVALID_OPERATION;
        return flat;
    }
    flat.hdr.type = BINDER_TYPE_HANDLE;
    flat.handle = static_cast<uint32_t>(proxy->remoteId());
    return flat;
}

// The i-th entry of a received offset array. A 32-bit kernel places the array at 4-byte
// alignment (binder_size_t is 64-bit everywhere), so it is read byte-wise, never through a
// binder_size_t pointer.
binder_size_t offsetAt(const uint8_t* offsets, size_t i) {
    binder_size_t offset;
    memcpy(&offset, offsets + i * sizeof offset, sizeof offset);
    return offset;
}

}  // namespace

status_t toDriverBuffer(const Driver& driver, const Parcel& parcel, DriverBuffer* out) {
    // Without objects the driver reads the parcel's own memory, so the parcel must stay unchanged
    // and alive while `out` is in use.
    out->data = parcel.data();
    out->size = parcel.dataSize();
    out->offsets.clear();
    out->hasDescriptors = false;
    if (parcel.ipcObjectsCount() == 0) return NO_ERROR;
    // The parcel is const and keeps its own form of the objects; only this copy is overwritten.
    out->mCopy.assign(parcel.data(), parcel.data() + parcel.dataSize());
    out->data = out->mCopy.data();
    status_t status = NO_ERROR;
    for (size_t i = 0; i < parcel.ipcObjectsCount(); ++i) {
        const Parcel::Object& object = parcel.ipcObjectAt(i);
        const ::flat_binder_object flat = flatten(driver, object, &status);
        // `out` is only partly filled at this point and must not be sent.
        if (status != NO_ERROR) return status;
        memcpy(out->mCopy.data() + object.offset, &flat, sizeof flat);
        // A null binder is not listed: the driver would make a node of the null pointer.
        const bool null = object.kind == Parcel::ObjectKind::kBinder && object.binder == nullptr;
        if (!null) out->offsets.push_back(object.offset);
        out->hasDescriptors |= object.kind == Parcel::ObjectKind::kFileDescriptor;
    }
    return NO_ERROR;
}

status_t fromDriverBuffer(Driver& driver, const uint8_t* data, size_t size, const uint8_t* offsets,
                          size_t offsetCount, Parcel* parcel) {
    std::vector<Parcel::Object> objects;
    objects.reserve(offsetCount);
    for (size_t i = 0; i < offsetCount; ++i) {
        const binder_size_t offset = offsetAt(offsets, i);
        // The first test keeps the unsigned subtraction from wrapping. With 100 bytes of data,
        // offset 76 leaves exactly the 24 an object needs and passes, 77 is refused, and 101 never
        // reaches the subtraction.
        if (offset > size || size - offset < kObjectSize) {
            // Covers the whole buffer, entries before this one included, since none of them has
            // reached the parcel yet.
            closeReceivedDescriptors(data, size, offsets, offsetCount);
            parcel->freeData();
            return BAD_VALUE;
        }
        ::flat_binder_object flat;
        memcpy(&flat, data + offset, sizeof flat);
        Parcel::Object object;
        object.offset = offset;
        switch (flat.hdr.type) {
            case BINDER_TYPE_BINDER:
                // Our own object: alive, since the sender holds a strong reference to its node.
                if (flat.binder != 0) object.binder = reinterpret_cast<BBinder*>(flat.cookie);
                break;
            case BINDER_TYPE_HANDLE:
                // Must run before the received buffer is freed: until then the driver's temporary
                // reference keeps the handle valid while the proxy takes its own.
                object.binder = driver.proxyFor(flat.handle);
                break;
            case BINDER_TYPE_FD:
                object.kind = Parcel::ObjectKind::kFileDescriptor;
                object.fd = static_cast<int>(flat.handle);
                // The driver has already installed this descriptor in our process, so it stays
                // open until someone here closes it.
                object.ownsFd = true;
                break;
            default:
                closeReceivedDescriptors(data, size, offsets, offsetCount);
                parcel->freeData();
                return BAD_VALUE;
        }
        objects.push_back(std::move(object));
    }
    return parcel->ipcSetDataWithObjects(data, size, std::move(objects));
}

void closeReceivedDescriptors(const uint8_t* data, size_t size, const uint8_t* offsets,
                              size_t offsetCount) {
    for (size_t i = 0; i < offsetCount; ++i) {
        const binder_size_t offset = offsetAt(offsets, i);
        // Skips a bad entry instead of stopping, so the descriptors listed after it are still
        // closed.
        if (offset > size || size - offset < kObjectSize) continue;
        ::flat_binder_object flat;
        memcpy(&flat, data + offset, sizeof flat);
        if (flat.hdr.type == BINDER_TYPE_FD) close(static_cast<int>(flat.handle));
    }
}

}  // namespace android::kernel
