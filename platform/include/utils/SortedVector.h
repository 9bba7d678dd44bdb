#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

#include <utils/Errors.h>
#include <utils/VectorImpl.h>

namespace android {

// Items kept in ascending order of T's operator<, at most one of each: two items are equal when
// neither is less than the other. Index order is sort order. Reading (itemAt, operator[], array,
// begin/end) never allocates, and an empty SortedVector holds no storage. Element accessors end
// the process on an out-of-range index (in every build). One thread at a time per SortedVector
// (concurrent const use is fine).
template <class T>
class SortedVector {
public:
    typedef T value_type;
    typedef typename std::vector<T>::const_iterator const_iterator;

    SortedVector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    size_t capacity() const { return mItems.capacity(); }
    // Reserves room; returns the new capacity or NO_MEMORY.
    ssize_t setCapacity(size_t size);
    void clear() { mItems.clear(); }

    const T* array() const { return mItems.data(); }
    const T& operator[](size_t index) const { return itemAt(index); }
    const T& itemAt(size_t index) const;
    const_iterator begin() const { return mItems.begin(); }
    const_iterator end() const { return mItems.end(); }

    // Index of the item equal to `item`, or NAME_NOT_FOUND. Binary search.
    ssize_t indexOf(const T& item) const;
    // Index where `item` is or would be inserted.
    size_t orderOf(const T& item) const;

    // Inserts `item` in order, or replaces an equal item in place (the stored item becomes a copy
    // of `item`). Returns its index, or NO_MEMORY.
    ssize_t add(const T& item);
    // Removes the item equal to `item`; returns the index it had, or NAME_NOT_FOUND (and changes
    // nothing) when there is none.
    ssize_t remove(const T& item);
    // Removes `count` items from `index`; returns `index` or BAD_INDEX.
    ssize_t removeItemsAt(size_t index, size_t count = 1);
    ssize_t removeAt(size_t index) { return removeItemsAt(index, 1); }

private:
    typename std::vector<T>::const_iterator lowerBound(const T& item) const {
        return std::lower_bound(mItems.begin(), mItems.end(), item);
    }

    std::vector<T> mItems;
};

// ---------------------------------------------------------------------------------------------

template <class T>
ssize_t SortedVector<T>::setCapacity(size_t size) {
    if (!vector_impl::grew([&] { mItems.reserve(size); })) return NO_MEMORY;
    return static_cast<ssize_t>(mItems.capacity());
}

template <class T>
const T& SortedVector<T>::itemAt(size_t index) const {
    return vector_impl::checkedAt(mItems, index, __PRETTY_FUNCTION__);
}

template <class T>
ssize_t SortedVector<T>::indexOf(const T& item) const {
    const auto it = lowerBound(item);
    if (it == mItems.end() || item < *it) return NAME_NOT_FOUND;
    return it - mItems.begin();
}

template <class T>
size_t SortedVector<T>::orderOf(const T& item) const {
    return static_cast<size_t>(lowerBound(item) - mItems.begin());
}

template <class T>
ssize_t SortedVector<T>::add(const T& item) {
    const size_t index = orderOf(item);
    if (index < mItems.size() && !(item < mItems[index])) {
        mItems[index] = item;
        return static_cast<ssize_t>(index);
    }
    if (!vector_impl::grew(
                [&] { mItems.insert(mItems.begin() + static_cast<ptrdiff_t>(index), item); })) {
        return NO_MEMORY;
    }
    return static_cast<ssize_t>(index);
}

template <class T>
ssize_t SortedVector<T>::remove(const T& item) {
    const ssize_t index = indexOf(item);
    if (index < 0) return index;
    mItems.erase(mItems.begin() + index);
    return index;
}

template <class T>
ssize_t SortedVector<T>::removeItemsAt(size_t index, size_t count) {
    return vector_impl::eraseRange(mItems, index, count);
}

}  // namespace android
