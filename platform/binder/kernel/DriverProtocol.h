#pragma once

// The driver's UAPI, included in one place. The kernel header defines B_PACK_CHARS as the
// platform header <binder/IBinder.h> does; the kernel's definition is kept to that header alone.

#pragma push_macro("B_PACK_CHARS")
#undef B_PACK_CHARS
#include <linux/android/binder.h>
#undef B_PACK_CHARS
#pragma pop_macro("B_PACK_CHARS")

#include <stddef.h>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#define VOLUME_KERNEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOLUME_KERNEL_TSAN 1
#endif
#endif

namespace android::kernel {

// The driver orders memory between the thread that writes a transaction and the thread that
// reads it, but ThreadSanitizer cannot see through the ioctl: under it, every exchange with the
// driver also goes through one atomic, which shows it the same order. Nothing otherwise.
inline void driverExchangeOrder() {
#ifdef VOLUME_KERNEL_TSAN
    static std::atomic<uint64_t> sExchanges{0};
    sExchanges.fetch_add(1, std::memory_order_acq_rel);
#endif
}

// A driver command followed by its argument, packed as the driver reads it.
template <typename Arg>
struct __attribute__((packed)) Command {
    uint32_t code;
    Arg arg;
};

// BR_TRANSACTION_PENDING_FROZEN, of kernels newer than the UAPI headers this builds against: in
// place of BR_TRANSACTION_COMPLETE for a one-way call to a frozen process, which gets the call
// when it thaws. No argument.
constexpr uint32_t kTransactionPendingFrozen = _IO('r', 20);
static_assert(kTransactionPendingFrozen == BR_ONEWAY_SPAM_SUSPECT + 1,
              "the driver's return codes are numbered in order");

static_assert(sizeof(::flat_binder_object) == 24, "the driver's object is 24 bytes");
static_assert(sizeof(binder_transaction_data) == 64, "64-bit binder protocol");

}  // namespace android::kernel
