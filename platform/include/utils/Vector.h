#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

#include <utils/Errors.h>
#include <utils/VectorImpl.h>

namespace android {

// A growable array of T. Indices are checked: an out-of-range index to an element accessor ends
// the process (in every build); the inserting and removing operations return BAD_INDEX instead.
// Copies are deep. One thread at a time per Vector (concurrent const use is fine).
template <class T>
class Vector {
public:
    typedef T value_type;
    typedef typename std::vector<T>::iterator iterator;
    typedef typename std::vector<T>::const_iterator const_iterator;

    Vector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    size_t capacity() const { return mItems.capacity(); }
    // Reserves room for `size` items (never shrinks below the current size). Returns the new
    // capacity, or NO_MEMORY.
    ssize_t setCapacity(size_t size);
    // Grows (with default-built items) or shrinks to `size` items. Returns the new size, or
    // NO_MEMORY.
    ssize_t resize(size_t size);

    const T* array() const { return mItems.data(); }
    T* editArray() { return mItems.data(); }

    const T& operator[](size_t index) const { return itemAt(index); }
    const T& itemAt(size_t index) const;
    T& editItemAt(size_t index);
    const T& top() const { return itemAt(size() - 1); }
    T& editTop() { return editItemAt(size() - 1); }

    // Appends; returns the new item's index, or NO_MEMORY.
    ssize_t add(const T& item) { return insertAt(item, size(), 1); }
    // Appends a default-built item.
    ssize_t add() { return insertAt(T(), size(), 1); }
    void push_back(const T& item) { (void)add(item); }
    void push_front(const T& item) { (void)insertAt(item, 0, 1); }
    ssize_t appendVector(const Vector<T>& other);
    // Inserts `numItems` copies of `item` before `index` (index == size() appends). Returns
    // `index`, BAD_INDEX when index > size(), or NO_MEMORY.
    ssize_t insertAt(const T& item, size_t index, size_t numItems = 1);
    ssize_t insertAt(size_t index, size_t numItems = 1) { return insertAt(T(), index, numItems); }
    // Replaces the item at `index`; returns `index` or BAD_INDEX.
    ssize_t replaceAt(const T& item, size_t index);
    // Removes `count` items from `index`; returns `index`, or BAD_INDEX when the range does not
    // lie inside the vector.
    ssize_t removeItemsAt(size_t index, size_t count = 1);
    ssize_t removeAt(size_t index) { return removeItemsAt(index, 1); }
    void pop_back() { (void)removeItemsAt(size() - 1, 1); }
    void clear() { mItems.clear(); }

    iterator begin() { return mItems.begin(); }
    iterator end() { return mItems.end(); }
    const_iterator begin() const { return mItems.begin(); }
    const_iterator end() const { return mItems.end(); }

private:
    std::vector<T> mItems;
};

// ---------------------------------------------------------------------------------------------

template <class T>
ssize_t Vector<T>::setCapacity(size_t size) {
    if (!vector_impl::grew([&] { mItems.reserve(size); })) return NO_MEMORY;
    return static_cast<ssize_t>(mItems.capacity());
}

template <class T>
ssize_t Vector<T>::resize(size_t size) {
    if (!vector_impl::grew([&] { mItems.resize(size); })) return NO_MEMORY;
    return static_cast<ssize_t>(size);
}

template <class T>
const T& Vector<T>::itemAt(size_t index) const {
    return vector_impl::checkedAt(mItems, index, __PRETTY_FUNCTION__);
}

template <class T>
T& Vector<T>::editItemAt(size_t index) {
    return vector_impl::checkedAt(mItems, index, __PRETTY_FUNCTION__);
}

template <class T>
ssize_t Vector<T>::appendVector(const Vector<T>& other) {
    const size_t at = size();
    if (!vector_impl::grew(
                [&] { mItems.insert(mItems.end(), other.mItems.begin(), other.mItems.end()); })) {
        return NO_MEMORY;
    }
    return static_cast<ssize_t>(at);
}

template <class T>
ssize_t Vector<T>::insertAt(const T& item, size_t index, size_t numItems) {
    if (index > mItems.size()) return BAD_INDEX;
    if (!vector_impl::grew([&] {
            mItems.insert(mItems.begin() + static_cast<ptrdiff_t>(index), numItems, item);
        })) {
        return NO_MEMORY;
    }
    return static_cast<ssize_t>(index);
}

template <class T>
ssize_t Vector<T>::replaceAt(const T& item, size_t index) {
    if (index >= mItems.size()) return BAD_INDEX;
    mItems[index] = item;
    return static_cast<ssize_t>(index);
}

template <class T>
ssize_t Vector<T>::removeItemsAt(size_t index, size_t count) {
    return vector_impl::eraseRange(mItems, index, count);
}

}  // namespace android
