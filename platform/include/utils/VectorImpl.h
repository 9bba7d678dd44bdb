#pragma once

// What Vector and SortedVector share: growth that reports NO_MEMORY instead of throwing, checked
// element access, and checked removal of a range.

#include <stddef.h>
#include <sys/types.h>

#include <new>
#include <stdexcept>

#include <log/log.h>
#include <utils/Errors.h>

namespace android {
namespace vector_impl {

// Runs `grow` (which allocates); false when it ran out of memory or past the largest size.
template <class Grow>
bool grew(Grow&& grow) noexcept {
    try {
        grow();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// The item at `index`; an index out of range ends the process in every build, naming `function`.
template <class Items>
auto& checkedAt(Items& items, size_t index, const char* function) {
    LOG_ALWAYS_FATAL_IF(index >= items.size(), "%s: index %zu out of range (size %zu)", function,
                        index, items.size());
    return items[index];
}

// Erases `count` items from `index`; returns `index`, or BAD_INDEX (and erases nothing) when the
// range does not lie inside `items`.
template <class Items>
ssize_t eraseRange(Items& items, size_t index, size_t count) {
    if (index > items.size() || count > items.size() - index) return BAD_INDEX;
    const auto first = items.begin() + static_cast<ptrdiff_t>(index);
    items.erase(first, first + static_cast<ptrdiff_t>(count));
    return static_cast<ssize_t>(index);
}

}  // namespace vector_impl
}  // namespace android
