#define LOG_TAG "RefBase"

#include <utils/RefBase.h>

#include <atomic>

#include <log/log.h>

// Counting scheme.
// - mStrong starts at kInitialStrong ("never had a strong reference"). The first incStrong moves
//   it to 1 and runs onFirstRef(). When a decStrong takes it from 1 to 0 the object is deleted;
//   0 is final: attemptIncStrong only ever increments a count that is above 0.
// - mWeak counts every weak reference, every strong reference (each one also holds a weak one),
//   and one reference of the object itself, dropped in ~RefBase. The record is freed by whoever
//   takes mWeak to 0, which can only happen after the object is gone, whatever the path
//   (last strong reference, plain delete of a never-owned object, last weak reference after
//   either).
// The decrement that may free (strong 1->0, weak 1->0) is acq_rel so that everything other
// threads did through their references happens before the delete.
// - Sole holders skip the atomic read-modify-writes. A holder of the only weak reference (count
//   1) frees the record without decrementing: nobody else can reach the record to take a new
//   one. A holder of the only strong reference while no weak reference but its own and the
//   object's exists (strong 1, weak 2) sets both counts with plain stores and deletes the object:
//   a new reference needs an existing one (an sp, a wp, or an incWeak'd record), and there is
//   none. The acquire loads that find those counts order the work of the holders that dropped
//   their references before (their decrements are acq_rel) before the delete.

namespace android {
namespace {
constexpr int32_t kInitialStrong = 1 << 28;
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
public:
    explicit weakref_impl(RefBase* base) : mBase(base) {}

    std::atomic<int32_t> mStrong{kInitialStrong};
    std::atomic<int32_t> mWeak{1};  // the object's own reference
    std::atomic<bool> mObjectAlive{true};
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    // 0 is final: the object was owned and its last strong reference went. Otherwise it must be
    // a never-owned object: mark the count final so that weak references to it promote to null
    // from now on. The exchange is made from "never had a strong reference" only: any other
    // count (a strong reference still held, or taken by a promotion that raced this delete)
    // means the object is being deleted under an owner's feet.
    int32_t strong = kInitialStrong;
    if (!mRefs->mStrong.compare_exchange_strong(strong, 0, std::memory_order_acq_rel)) {
        LOG_ALWAYS_FATAL_IF(strong != 0, "RefBase %p deleted with %d strong references",
                            static_cast<void*>(this), strong);
    }
    mRefs->mObjectAlive.store(false, std::memory_order_release);
    mRefs->decWeak(this);
}

void RefBase::onFirstRef() {}

void RefBase::onLastStrongRef(const void* /*id*/) {}

void RefBase::incStrong(const void* id) const {
    mRefs->incWeak(id);
    // The first strong reference moves the count from kInitialStrong to 1 in one exchange; a
    // thread that loses that race to another first reference (or to a promotion) counts itself
    // on top. The count never comes back to kInitialStrong.
    int32_t c = mRefs->mStrong.load(std::memory_order_relaxed);
    if (c == kInitialStrong &&
        mRefs->mStrong.compare_exchange_strong(c, 1, std::memory_order_relaxed)) {
        const_cast<RefBase*>(this)->onFirstRef();
        return;
    }
    c = mRefs->mStrong.fetch_add(1, std::memory_order_relaxed);
    LOG_ALWAYS_FATAL_IF(c <= 0, "incStrong() on RefBase %p after its last strong reference went",
                        static_cast<const void*>(this));
}

void RefBase::forceIncStrong(const void* id) const {
    incStrong(id);
}

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;  // outlives the object: this call holds a weak reference
    if (refs->mStrong.load(std::memory_order_acquire) == 1 &&
        refs->mWeak.load(std::memory_order_acquire) == 2) {
        // The only reference (see the counting scheme). This reference's weak count goes first,
        // so that ~RefBase frees the record with the object's own; references onLastStrongRef
        // or the destructor take are counted on top as usual.
        refs->mStrong.store(0, std::memory_order_relaxed);
        refs->mWeak.store(1, std::memory_order_relaxed);
        RefBase* self = const_cast<RefBase*>(this);
        self->onLastStrongRef(id);
        delete self;
        return;
    }
    const int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
    LOG_ALWAYS_FATAL_IF(c <= 0 || c == kInitialStrong,
                        "decStrong() on RefBase %p that holds no strong reference",
                        static_cast<const void*>(this));
    if (c == 1) {
        RefBase* self = const_cast<RefBase*>(this);
        self->onLastStrongRef(id);
        delete self;
    }
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
    const int32_t c = mRefs->mStrong.load(std::memory_order_relaxed);
    return c >= kInitialStrong ? c - kInitialStrong : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const {
    return mRefs;
}

RefBase* RefBase::weakref_type::refBase() const {
    return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void* /*id*/) {
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void* /*id*/) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    if (impl->mWeak.load(std::memory_order_acquire) == 1) {
        delete impl;  // the only weak reference (see the counting scheme)
        return;
    }
    const int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
    LOG_ALWAYS_FATAL_IF(c <= 0, "decWeak() on a reference record %p that holds no reference",
                        static_cast<void*>(impl));
    if (c == 1) delete impl;
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    incWeak(id);
    int32_t c = impl->mStrong.load(std::memory_order_relaxed);
    while (c > 0) {
        if (c == kInitialStrong) {
            if (impl->mStrong.compare_exchange_weak(c, 1, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed)) {
                impl->mBase->onFirstRef();
                return true;
            }
        } else if (impl->mStrong.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed)) {
            return true;
        }
    }
    decWeak(id);
    return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    const weakref_impl* const impl = static_cast<const weakref_impl*>(this);
    const int32_t c = impl->mWeak.load(std::memory_order_relaxed);
    return impl->mObjectAlive.load(std::memory_order_acquire) ? c - 1 : c;
}

}  // namespace android
