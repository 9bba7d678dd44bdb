#pragma once

// Transaction codes of raw_driver_peer, shared with the kernel backend's tests.

#include <stdint.h>

namespace raw_driver_test {

enum : uint32_t {
    // A status reply (TF_STATUS_CODE) of kRefusal that also carries a descriptor object.
    kStatusWithDescriptor = 1,
    // A status reply whose data is 2 bytes, too short for a status.
    kShortStatus = 2,
    // A reply (BC_REPLY_SG) of a buffer object holding two descriptors and the fd array object
    // that names them, which the backend does not accept.
    kDescriptorArray = 3,
};

// The status of kStatusWithDescriptor's reply (BAD_VALUE).
constexpr int32_t kRefusal = -22;

// The name of the descriptor the peer sends (a memfd): the receiver's /proc/self/fd shows it as
// "/memfd:raw-peer-descriptor (deleted)".
constexpr const char* kDescriptorName = "raw-peer-descriptor";

}  // namespace raw_driver_test
