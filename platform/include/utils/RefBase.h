#pragma once

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <type_traits>

#include <utils/StrongPointer.h>

namespace android {

// The base of reference-counted objects, owned through sp<> (strong) and observed through wp<>
// (weak). All counts are atomic: references may be taken and dropped on any thread.
//
// Lifetime:
// - The object is deleted when its strong count goes from 1 to 0. onFirstRef() runs when the
//   first strong reference is taken; onLastStrongRef() runs just before the delete, on the
//   thread that dropped the last strong reference.
// - Its reference record (weakref_type) lives on after the object until the last weak
//   reference goes, so a wp<> can always ask whether the object is still there.
// - Once the strong count has reached 0 no strong reference can be had again: wp::promote()
//   and attemptIncStrong() fail, also when they race the last decStrong() on another thread.
// - An object that never had a strong reference belongs to its creator: it is destroyed only by
//   a plain `delete`, which is then allowed (weak references to it then promote to null). Weak
//   references never destroy it; promoting one makes it strongly owned like sp<T>(ptr) would.
// - Deleting an object that still has strong references ends the process.
// - Never take sp<T>(this) inside a constructor: when that temporary goes, the strong count goes
//   from 1 to 0 and the half-built object is deleted under the constructor's feet. Take the
//   first strong reference after construction (sp<T>::make, or sp<T>(new T)); work that needs
//   sp<T>(this) belongs in onFirstRef().
//
// The `id` arguments name the reference holder for debugging and are otherwise unused.
class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // As incStrong. (On the platform it may also revive an object whose strong count reached 0
    // in an extended lifetime mode; the stand-in has no such mode.)
    void forceIncStrong(const void* id) const;
    // The current strong count: 0 once the last strong reference went, and also before the
    // first one was taken. For debugging and tests only: another thread may change it at once.
    int32_t getStrongCount() const;

    // The reference record of one object; outlives the object while weak references exist.
    class weakref_type {
    public:
        // The object; dangling once the strong count reached 0. Use only with a strong reference
        // held.
        RefBase* refBase() const;
        void incWeak(const void* id);
        // Drops one weak reference; the record is freed with the last one after the object.
        void decWeak(const void* id);
        // Takes a strong reference when the object is alive (or never had one yet), and returns
        // true; returns false, and takes nothing, when the strong count has reached 0.
        [[nodiscard]] bool attemptIncStrong(const void* id);
        // The number of weak references (every strong reference also counts as one weak).
        int32_t getWeakCount() const;

    protected:
        weakref_type() = default;
        ~weakref_type() = default;
    };

    // Takes a weak reference and returns the record it is held on.
    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

protected:
    RefBase();
    virtual ~RefBase();

    // Runs once, on the thread that takes the first strong reference, after it has taken it.
    virtual void onFirstRef();
    // Runs on the thread that drops the last strong reference, just before the object is deleted.
    virtual void onLastStrongRef(const void* id);

private:
    class weakref_impl;
    friend class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// A lighter base for objects that only need strong references (no wp<>): one atomic count; the
// object (as T) is deleted when it goes from 1 to 0.
template <class T>
class LightRefBase {
public:
    LightRefBase() : mCount(0) {}
    void incStrong(const void* /*id*/) const { mCount.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void* /*id*/) const {
        if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete static_cast<const T*>(this);
        }
    }
    int32_t getStrongCount() const { return mCount.load(std::memory_order_relaxed); }

protected:
    ~LightRefBase() = default;

private:
    LightRefBase(const LightRefBase&) = delete;
    LightRefBase& operator=(const LightRefBase&) = delete;

    mutable std::atomic<int32_t> mCount;
};

// A weak reference: keeps the object's reference record, not the object, alive. promote() gives
// a strong reference while the object lives, null afterwards. May be null. Threading as sp<>.
//
// Equality: same object address and same reference record. Order: by object address, then by
// record address, both compared as unsigned numbers. Converting a wp<U> to a wp<T> through a
// virtual base reads the object, so do it only while the object is alive.
template <typename T>
class wp {
public:
    typedef typename RefBase::weakref_type weakref_type;

    wp() : m_ptr(nullptr), m_refs(nullptr) {}
    wp(std::nullptr_t) : wp() {}  // NOLINT(google-explicit-constructor)
    wp(T* other);                 // NOLINT(google-explicit-constructor)
    wp(const wp<T>& other);
    wp(wp<T>&& other) noexcept;
    wp(const sp<T>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(U* other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(const sp<U>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(const wp<U>& other);  // NOLINT(google-explicit-constructor)
    ~wp();

    wp& operator=(std::nullptr_t);
    wp& operator=(T* other);
    wp& operator=(const wp<T>& other);
    wp& operator=(wp<T>&& other) noexcept;
    wp& operator=(const sp<T>& other);
    template <typename U>
    wp& operator=(U* other);
    template <typename U>
    wp& operator=(const wp<U>& other);
    template <typename U>
    wp& operator=(const sp<U>& other);

    // A strong reference to the object, or null when it is gone (or this wp is null).
    sp<T> promote() const;
    void clear();

    // The object pointer without any reference: may dangle. Only for identity comparisons.
    T* unsafe_get() const { return m_ptr; }
    weakref_type* get_refs() const { return m_refs; }

    template <typename U>
    bool operator==(const wp<U>& o) const {
        return m_ptr == o.m_ptr && m_refs == o.m_refs;
    }
    template <typename U>
    bool operator!=(const wp<U>& o) const {
        return !(*this == o);
    }
    template <typename U>
    bool operator<(const wp<U>& o) const {
        return compare(o) < 0;
    }
    template <typename U>
    bool operator>(const wp<U>& o) const {
        return compare(o) > 0;
    }
    template <typename U>
    bool operator<=(const wp<U>& o) const {
        return compare(o) <= 0;
    }
    template <typename U>
    bool operator>=(const wp<U>& o) const {
        return compare(o) >= 0;
    }
    bool operator==(const T* o) const { return m_ptr == o; }
    bool operator!=(const T* o) const { return m_ptr != o; }

private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;

    template <typename U>
    int compare(const wp<U>& o) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(m_ptr);
        const uintptr_t b = reinterpret_cast<uintptr_t>(o.m_ptr);
        if (a != b) return a < b ? -1 : 1;
        const uintptr_t ra = reinterpret_cast<uintptr_t>(m_refs);
        const uintptr_t rb = reinterpret_cast<uintptr_t>(o.m_refs);
        if (ra != rb) return ra < rb ? -1 : 1;
        return 0;
    }
    // Replaces the held reference with a new weak reference to `ptr`.
    void reset(T* ptr);

    T* m_ptr;
    weakref_type* m_refs;
};

// ---------------------------------------------------------------------------------------------

template <typename T>
wp<T>::wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}

template <typename T>
wp<T>::wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_ptr) m_refs->incWeak(this);
}

template <typename T>
wp<T>::wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    other.m_ptr = nullptr;
    other.m_refs = nullptr;
}

template <typename T>
wp<T>::wp(const sp<T>& other) : wp(other.get()) {}

template <typename T>
template <typename U>
wp<T>::wp(U* other) : wp(pointer_detail::upcast<T>(other)) {}

template <typename T>
template <typename U>
wp<T>::wp(const sp<U>& other) : wp(pointer_detail::upcast<T>(other.get())) {}

template <typename T>
template <typename U>
wp<T>::wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_ptr) m_refs->incWeak(this);
}

template <typename T>
wp<T>::~wp() {
    if (m_ptr) m_refs->decWeak(this);
}

template <typename T>
void wp<T>::reset(T* ptr) {
    weakref_type* newRefs = ptr ? ptr->createWeak(this) : nullptr;
    weakref_type* oldRefs = m_ptr ? m_refs : nullptr;
    m_ptr = ptr;
    m_refs = newRefs;
    if (oldRefs) oldRefs->decWeak(this);
}

template <typename T>
wp<T>& wp<T>::operator=(std::nullptr_t) {
    clear();
    return *this;
}

template <typename T>
wp<T>& wp<T>::operator=(T* other) {
    reset(other);
    return *this;
}

template <typename T>
wp<T>& wp<T>::operator=(const wp<T>& other) {
    return operator=<T>(other);
}

template <typename T>
wp<T>& wp<T>::operator=(wp<T>&& other) noexcept {
    if (this != &other) {
        weakref_type* oldRefs = m_ptr ? m_refs : nullptr;
        m_ptr = other.m_ptr;
        m_refs = other.m_refs;
        other.m_ptr = nullptr;
        other.m_refs = nullptr;
        if (oldRefs) oldRefs->decWeak(this);
    }
    return *this;
}

template <typename T>
wp<T>& wp<T>::operator=(const sp<T>& other) {
    reset(other.get());
    return *this;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(U* other) {
    reset(pointer_detail::upcast<T>(other));
    return *this;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(const wp<U>& other) {
    T* newPtr = other.m_ptr;
    weakref_type* newRefs = other.m_refs;
    if (newPtr) newRefs->incWeak(this);
    weakref_type* oldRefs = m_ptr ? m_refs : nullptr;
    m_ptr = newPtr;
    m_refs = newRefs;
    if (oldRefs) oldRefs->decWeak(this);
    return *this;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(const sp<U>& other) {
    reset(pointer_detail::upcast<T>(other.get()));
    return *this;
}

template <typename T>
sp<T> wp<T>::promote() const {
    sp<T> result;
    if (m_ptr && m_refs->attemptIncStrong(&result)) result.adoptAcquired(m_ptr);
    return result;
}

template <typename T>
void wp<T>::clear() {
    weakref_type* oldRefs = m_ptr ? m_refs : nullptr;
    m_ptr = nullptr;
    m_refs = nullptr;
    if (oldRefs) oldRefs->decWeak(this);
}

}  // namespace android
