#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

#include <utils/Mutex.h>

namespace volume {

// Mutexes for objects whose published layout has no room for a lock of their own: each object is
// given one mutex of a fixed table, chosen by the object's address, for its whole life. Objects
// that happen to share a mutex only ever wait for each other's short critical sections, provided
// every mutex of a table is a leaf: while one is held, no other lock of the library is taken and
// no code outside the library (a client, an implementation, a notifier) is called.
//
// Private to the library: hidden, so it never becomes part of the shared object's interface.
//
// Threading: lockFor is safe from any thread; a table never changes after it is built.
class __attribute__((visibility("hidden"))) AddressLockTable {
public:
    // The mutex of `object`: always the same one for the same address.
    android::Mutex& lockFor(const void* object) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(object);
        // Heap objects are at least 8-byte aligned and a few dozen bytes long: drop the low bits
        // and fold in higher ones, so that neighbouring objects get different mutexes.
        const uintptr_t mixed = (address >> 4) ^ (address >> 11);
        return mLocks[mixed % kLocks];
    }

    // The process's table for one kind of state (Tag keeps unrelated kinds apart, so that their
    // critical sections never wait for each other). Built on first use and never destroyed: it
    // outlives every object that uses it, also one still in use on another thread while the
    // process exits.
    template <typename Tag>
    static AddressLockTable& forProcess() {
        alignas(AddressLockTable) static unsigned char storage[sizeof(AddressLockTable)];
        static AddressLockTable* const table = ::new (storage) AddressLockTable();
        return *table;
    }

private:
    AddressLockTable() = default;
    AddressLockTable(const AddressLockTable&) = delete;
    AddressLockTable& operator=(const AddressLockTable&) = delete;

    static constexpr size_t kLocks = 64;
    android::Mutex mLocks[kLocks];
};

}  // namespace volume
