#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <log/log.h>
#include <utils/Errors.h>
#include <utils/SortedVector.h>

namespace android {

// Key/value pairs kept in ascending order of the keys (K's operator<), one pair per key. Only
// keys are compared. Index order is key order. Element accessors end the process on an
// out-of-range index; valueFor/editValueFor end it on an absent key, through
// __android_log_assert with the condition "i<0" and the message "<function>: key not found"
// under the including file's LOG_TAG. One thread at a time per KeyedVector (concurrent const use
// is fine).
template <typename KEY, typename VALUE>
class KeyedVector {
public:
    typedef KEY key_type;
    typedef VALUE value_type;

    KeyedVector() = default;

    size_t size() const { return mVector.size(); }
    bool isEmpty() const { return mVector.isEmpty(); }
    size_t capacity() const { return mVector.capacity(); }
    ssize_t setCapacity(size_t size) { return mVector.setCapacity(size); }
    void clear() { mVector.clear(); }

    // Index of `key`, or NAME_NOT_FOUND.
    ssize_t indexOfKey(const KEY& key) const { return mVector.indexOf(Pair(key)); }
    const VALUE& valueFor(const KEY& key) const;
    VALUE& editValueFor(const KEY& key);
    const KEY& keyAt(size_t index) const { return mVector.itemAt(index).key; }
    const VALUE& valueAt(size_t index) const { return mVector.itemAt(index).value; }
    const VALUE& operator[](size_t index) const { return valueAt(index); }
    VALUE& editValueAt(size_t index) { return editPair(index).value; }

    // Inserts the pair, or replaces the value of an existing key. Returns the pair's index, or
    // NO_MEMORY.
    ssize_t add(const KEY& key, const VALUE& value) { return mVector.add(Pair(key, value)); }
    // Replaces the value of an existing key, or inserts the pair when the key is absent.
    ssize_t replaceValueFor(const KEY& key, const VALUE& value) { return add(key, value); }
    // Replaces the value at `index`; returns `index` or BAD_INDEX.
    ssize_t replaceValueAt(size_t index, const VALUE& value);
    // Removes the pair of `key`; returns the index it had, or NAME_NOT_FOUND (nothing removed).
    ssize_t removeItem(const KEY& key) { return mVector.remove(Pair(key)); }
    // Removes `count` pairs from `index`; returns `index` or BAD_INDEX.
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        return mVector.removeItemsAt(index, count);
    }

private:
    struct Pair {
        explicit Pair(const KEY& k) : key(k), value() {}
        Pair(const KEY& k, const VALUE& v) : key(k), value(v) {}
        bool operator<(const Pair& o) const { return key < o.key; }
        KEY key;
        VALUE value;
    };

    // SortedVector hands out const items only; the key of a pair never changes here, so editing
    // the value keeps the order.
    Pair& editPair(size_t index) { return const_cast<Pair&>(mVector.itemAt(index)); }

    SortedVector<Pair> mVector;
};

// The fatal checks are written here, in the header, so that they log under the LOG_TAG of the
// file that includes it.
template <typename KEY, typename VALUE>
const VALUE& KeyedVector<KEY, VALUE>::valueFor(const KEY& key) const {
    ssize_t i = this->indexOfKey(key);
    // The condition is logged as written, "i<0".
    // clang-format off
    LOG_ALWAYS_FATAL_IF(i<0, "%s: key not found", __PRETTY_FUNCTION__);
    // clang-format on
    return mVector.itemAt(static_cast<size_t>(i)).value;
}

template <typename KEY, typename VALUE>
VALUE& KeyedVector<KEY, VALUE>::editValueFor(const KEY& key) {
    ssize_t i = this->indexOfKey(key);
    // The condition is logged as written, "i<0".
    // clang-format off
    LOG_ALWAYS_FATAL_IF(i<0, "%s: key not found", __PRETTY_FUNCTION__);
    // clang-format on
    return editPair(static_cast<size_t>(i)).value;
}

template <typename KEY, typename VALUE>
ssize_t KeyedVector<KEY, VALUE>::replaceValueAt(size_t index, const VALUE& value) {
    if (index >= size()) return BAD_INDEX;
    editPair(index).value = value;
    return static_cast<ssize_t>(index);
}

}  // namespace android
