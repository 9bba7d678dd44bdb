#pragma once

// Pieces of input decoding and checking that the fuzzers share. Header-only: each fuzz target is
// one source file of its own.

#include <binder/Parcel.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <utils/Errors.h>

#include <utility>
#include <vector>

namespace volume::fuzz {

// Ends the process (a finding) when a contract the fuzzer checks does not hold.
inline void require(bool condition) {
    if (!condition) abort();
}

// The same, saying which contract on stderr.
inline void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "broken: %s\n", what);
    abort();
}

// A transaction code: codes[selector % 16] while that is one of the `count` codes, else four raw
// bytes taken from the front of the payload (zero when fewer are left).
inline uint32_t pickCode(uint8_t selector, const uint32_t* codes, size_t count,
                         const uint8_t** payload, size_t* size) {
    if (selector % 16 < count) return codes[selector % 16];
    uint32_t raw = 0;
    if (*size >= sizeof raw) {
        memcpy(&raw, *payload, sizeof raw);
        *payload += sizeof raw;
        *size -= sizeof raw;
    }
    return raw;
}

// `payload` as a received parcel: an object entry wherever it holds a binder's or a descriptor's
// type word (entries do not overlap), the binder from binderAt(), the descriptor (owned by the
// parcel) from descriptorAt(), each called once per entry in order. False when the parcel
// refuses the entries.
template <typename BinderAt, typename DescriptorAt>
bool receiveWithObjects(const uint8_t* payload, size_t size, android::Parcel* request,
                        BinderAt binderAt, DescriptorAt descriptorAt) {
    constexpr size_t kEntrySize = 24;
    std::vector<android::Parcel::Object> objects;
    for (size_t offset = 0; offset + kEntrySize <= size; offset += 4) {
        uint32_t type;
        memcpy(&type, payload + offset, sizeof type);
        android::Parcel::Object object;
        object.offset = offset;
        if (type == android::BINDER_TYPE_BINDER || type == android::BINDER_TYPE_HANDLE) {
            object.binder = binderAt();
        } else if (type == android::BINDER_TYPE_FD) {
            object.kind = android::Parcel::ObjectKind::kFileDescriptor;
            object.fd = descriptorAt();
        } else {
            continue;
        }
        objects.push_back(std::move(object));
        offset += kEntrySize - 4;
    }
    return request->ipcSetDataWithObjects(payload, size, std::move(objects)) == android::NO_ERROR;
}

}  // namespace volume::fuzz
