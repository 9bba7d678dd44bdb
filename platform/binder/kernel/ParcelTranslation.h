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
// mapped; `offsets` holds `offsetCount` binder_size_t at whatever alignment the driver gave, which
// is 4 bytes on a 32-bit kernel): local objects from their cookies, handles as proxies of `driver`,
// descriptors owned by the parcel. BAD_VALUE when an offset or object is not sound (every received
// descriptor is closed then).
[[nodiscard]] status_t fromDriverBuffer(Driver& driver, const uint8_t* data, size_t size,
                                        const uint8_t* offsets, size_t offsetCount, Parcel* parcel);

// Closes the descriptors of a received buffer that is given back without being read into a
// parcel: those of its BINDER_TYPE_FD objects, which the driver installed in this process and
// leaves to it. Not the entries of a BINDER_TYPE_FDA object: the driver closes those itself when
// the buffer is freed, so closing them here too would close, the second time, whatever took the
// number in between. Objects that do not lie within the data are passed over.
void closeReceivedDescriptors(const uint8_t* data, size_t size, const uint8_t* offsets,
                              size_t offsetCount);

}  // namespace android::kernel
