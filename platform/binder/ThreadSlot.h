#pragma once

// One object of type T per thread, reached on every call through an initial-exec pointer at a
// fixed offset from the thread pointer (this library is linked by the programs that use it, not
// loaded later). The pointer is trivially destructible, so reading it needs no guard variable: a
// thread_local with a destructor gets one, and the compiler then reaches it through
// __tls_get_addr whatever model the variable asks for. The object itself is owned by a second,
// ordinary thread_local that is touched only when an object is installed, and that destroys it
// when the thread exits.
//
// Threading: each thread sees only its own slot. get() may return null (nothing installed yet,
// or the thread is exiting and its object is gone).

#include <memory>

namespace android {

// Hidden: each slot belongs to the library that uses it.
template <typename T>
class __attribute__((visibility("hidden"))) ThreadSlot {
public:
    static T* get() { return sFast; }

    // Makes `object` this thread's, destroying the one it had; returns it.
    static T* install(std::unique_ptr<T> object) {
        sOwner.object = std::move(object);
        sFast = sOwner.object.get();
        return sFast;
    }

private:
    struct Owner {
        std::unique_ptr<T> object;
        ~Owner() {
            object.reset();
            sFast = nullptr;
        }
    };

    __attribute__((tls_model("initial-exec"))) static inline thread_local T* sFast = nullptr;
    static inline thread_local Owner sOwner;
};

}  // namespace android
