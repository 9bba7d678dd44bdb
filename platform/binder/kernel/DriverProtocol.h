#pragma once

// The driver's UAPI, included in one place. The kernel header defines B_PACK_CHARS as the
// platform header <binder/IBinder.h> does; the kernel's definition is kept to that header alone.

#pragma push_macro("B_PACK_CHARS")
#undef B_PACK_CHARS
#include <linux/android/binder.h>
#undef B_PACK_CHARS
#pragma pop_macro("B_PACK_CHARS")

#include <stddef.h>

namespace android::kernel {

// A driver command followed by its argument, packed as the driver reads it.
template <typename Arg>
struct __attribute__((packed)) Command {
    uint32_t code;
    Arg arg;
};

static_assert(sizeof(::flat_binder_object) == 24, "the driver's object is 24 bytes");
static_assert(sizeof(binder_transaction_data) == 64, "64-bit binder protocol");

}  // namespace android::kernel
