#pragma once

// Between a Parcel and the driver's form of a transaction buffer: the bytes with every object as
// a flat_binder_object, and the array of the objects' offsets.

#include <stdint.h>

#include <vector>

#include <binder/Parcel.h>

#include "DriverProtocol.h"

namespace android::kernel {

class Driver;

// A parcel in the driver's form, ready to be pointed at by a binder_transaction_data: the
// parcel's own bytes when it carries no objects, else a copy with the objects rewritten. Valid
// while the parcel is unchanged; the parcel keeps its binders alive and its descriptors open.
struct DriverBuffer {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<binder_size_t> offsets;
    bool hasDescriptors = false;

private:
    friend status_t toDriverBuffer(const Driver&, const Parcel&, DriverBuffer*);
    std::vector<uint8_t> mCopy;
};

// Writes `parcel`'s objects in the driver's form: a local object as BINDER_TYPE_BINDER (its
// weak-reference record as the node, the object as the cookie), a proxy of `driver` as
// BINDER_TYPE_HANDLE, a descriptor as BINDER_TYPE_FD; a null binder stays in the bytes (type
// BINDER, all zero) but is not listed, so it arrives as plain bytes, which the reader gives as a
// null binder. INVALID_OPERATION for a proxy of another transport.
[[nodiscard]] status_t toDriverBuffer(const Driver& driver, const Parcel& parcel,
                                      DriverBuffer* out);

// Rebuilds in *parcel what the driver delivered in `data` and `offsets` (a received buffer, still
// mapped): local objects from their cookies, handles as proxies of `driver`, descriptors owned
// by the parcel. BAD_VALUE when an offset or object is not sound (every received descriptor is
// closed then).
[[nodiscard]] status_t fromDriverBuffer(Driver& driver, const uint8_t* data, size_t size,
                                        const binder_size_t* offsets, size_t offsetCount,
                                        Parcel* parcel);

}  // namespace android::kernel
