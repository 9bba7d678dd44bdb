#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../platform/binder/rpc/FrameCodec.h"

namespace volume::test {

// A transport frame as bytes: `header`, then `data`, then `objects`, each as it lies in memory,
// so that a test can break any field (the header is not made to agree with the rest).
inline std::vector<uint8_t> frameBytes(const android::rpc::FrameHeader& header,
                                       const std::vector<uint8_t>& data,
                                       const std::vector<android::rpc::WireObject>& objects) {
    const size_t objectBytes = objects.size() * sizeof(android::rpc::WireObject);
    std::vector<uint8_t> out(sizeof header + data.size() + objectBytes);
    memcpy(out.data(), &header, sizeof header);
    if (!data.empty()) memcpy(out.data() + sizeof header, data.data(), data.size());
    if (objectBytes > 0) {
        memcpy(out.data() + sizeof header + data.size(), objects.data(), objectBytes);
    }
    return out;
}

// Writes the type word `type` of a flattened object at `offset` of `data`, which must hold it.
inline void putFlatType(std::vector<uint8_t>* data, size_t offset, uint32_t type) {
    memcpy(data->data() + offset, &type, sizeof type);
}

}  // namespace volume::test
