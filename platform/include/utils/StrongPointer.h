#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace android {

template <typename T>
class wp;

namespace pointer_detail {
// U* to T* only where the conversion is implicit (to a base, adding const): never a downcast.
template <typename T, typename U>
T* upcast(U* pointer) {
    return pointer;
}
}  // namespace pointer_detail

// A strong reference to a reference-counted object (a RefBase or LightRefBase subclass): holding
// one keeps the object alive; the object is deleted when its last strong reference goes. May be
// null. One sp<> must not be assigned on one thread while another thread uses the same sp<>;
// distinct sp<>s to one object may be used on any threads at once.
//
// There is no conversion to bool (as on the platform): compare with nullptr or use get().
template <typename T>
class sp {
public:
    sp() : m_ptr(nullptr) {}
    sp(std::nullptr_t) : m_ptr(nullptr) {}  // NOLINT(google-explicit-constructor)
    sp(T* other);                           // NOLINT(google-explicit-constructor)
    sp(const sp<T>& other);
    sp(sp<T>&& other) noexcept;
    template <typename U>
    sp(U* other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    sp(const sp<U>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    sp(sp<U>&& other) noexcept;  // NOLINT(google-explicit-constructor)
    ~sp();

    // Creates a T with `args` and returns its first strong reference.
    template <typename... Args>
    static sp<T> make(Args&&... args);

    sp& operator=(std::nullptr_t);
    sp& operator=(T* other);
    sp& operator=(const sp<T>& other);
    sp& operator=(sp<T>&& other) noexcept;
    template <typename U>
    sp& operator=(const sp<U>& other);
    template <typename U>
    sp& operator=(sp<U>&& other) noexcept;
    template <typename U>
    sp& operator=(U* other);

    // Drops the reference; the sp is null afterwards.
    void clear();

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }

    template <typename U>
    bool operator==(const sp<U>& o) const {
        return m_ptr == o.m_ptr;
    }
    template <typename U>
    bool operator!=(const sp<U>& o) const {
        return m_ptr != o.m_ptr;
    }
    template <typename U>
    bool operator==(const U* o) const {
        return m_ptr == o;
    }
    template <typename U>
    bool operator!=(const U* o) const {
        return m_ptr != o;
    }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }
    // Order by object address (unsigned, as std::less on pointers).
    template <typename U>
    bool operator<(const sp<U>& o) const {
        using Common = std::common_type_t<T*, U*>;
        return std::less<Common>()(m_ptr, o.m_ptr);
    }

private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;

    // Takes over a strong reference the caller already acquired (wp::promote).
    void adoptAcquired(T* ptr) { m_ptr = ptr; }

    T* m_ptr;
};

template <typename T>
bool operator==(std::nullptr_t, const sp<T>& p) {
    return p.get() == nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& p) {
    return p.get() != nullptr;
}

// ---------------------------------------------------------------------------------------------

template <typename T>
sp<T>::sp(T* other) : m_ptr(other) {
    if (other) other->incStrong(this);
}

template <typename T>
sp<T>::sp(const sp<T>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->incStrong(this);
}

template <typename T>
sp<T>::sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) {
    other.m_ptr = nullptr;
}

template <typename T>
template <typename U>
sp<T>::sp(U* other) : m_ptr(other) {
    if (m_ptr) m_ptr->incStrong(this);
}

template <typename T>
template <typename U>
sp<T>::sp(const sp<U>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->incStrong(this);
}

template <typename T>
template <typename U>
sp<T>::sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {
    other.m_ptr = nullptr;
}

template <typename T>
sp<T>::~sp() {
    if (m_ptr) m_ptr->decStrong(this);
}

template <typename T>
template <typename... Args>
sp<T> sp<T>::make(Args&&... args) {
    return sp<T>(new T(std::forward<Args>(args)...));
}

// Every assignment takes the new reference before it drops the old one, and stores the new
// pointer before the old object can be destroyed, so that self-assignment is harmless and a
// destructor that looks at this sp sees the new value.
template <typename T>
sp<T>& sp<T>::operator=(std::nullptr_t) {
    clear();
    return *this;
}

template <typename T>
sp<T>& sp<T>::operator=(T* other) {
    if (other) other->incStrong(this);
    T* old = m_ptr;
    m_ptr = other;
    if (old) old->decStrong(this);
    return *this;
}

template <typename T>
sp<T>& sp<T>::operator=(const sp<T>& other) {
    return *this = other.m_ptr;
}

template <typename T>
sp<T>& sp<T>::operator=(sp<T>&& other) noexcept {
    if (this != &other) {
        T* old = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        if (old) old->decStrong(this);
    }
    return *this;
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(const sp<U>& other) {
    return *this = pointer_detail::upcast<T>(other.m_ptr);
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(sp<U>&& other) noexcept {
    T* old = m_ptr;
    m_ptr = other.m_ptr;
    other.m_ptr = nullptr;
    if (old) old->decStrong(this);
    return *this;
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(U* other) {
    return *this = pointer_detail::upcast<T>(other);
}

template <typename T>
void sp<T>::clear() {
    T* old = m_ptr;
    m_ptr = nullptr;
    if (old) old->decStrong(this);
}

}  // namespace android
