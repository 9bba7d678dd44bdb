#pragma once

// The transport's limits and deadlines against peers that misbehave. Each has a default and an
// environment variable read once, when the process first uses the transport (so that a test or
// an operator can make them short); the call deadline can also be changed at run time. Values
// are milliseconds, at most an hour.
//
//   BINDER_WRITE_TIMEOUT_MS     5000  a write to a client that does not read
//   BINDER_CALLBACK_TIMEOUT_MS  5000  a call made on a client's object (callbacks): its answer,
//                                     however slowly it arrives, and the wait for a channel
//                                     to make it on
//   BINDER_HELLO_TIMEOUT_MS     5000  a connection that has not said hello
//   BINDER_FRAME_TIMEOUT_MS    10000  a frame that has begun to arrive and does not end
//   BINDER_EXIT_TIMEOUT_MS      2000  binder threads finishing their calls at exit
//
// Safe to call from any thread.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <chrono>

namespace android::rpc {

struct Limits {
    // Channels one client may join to its session: forward ones on top of the first, and
    // reverse ones.
    static constexpr size_t kMaxJoinedForward = 16;
    static constexpr size_t kMaxJoinedReverse = 3;
    // Connections that have not said hello, per peer user id.
    static constexpr size_t kMaxPendingHellosPerUid = 64;
    // How long the listener pauses when the process has no descriptor left.
    static constexpr std::chrono::milliseconds kAcceptBackoff{100};

    static std::chrono::milliseconds writeTimeout();
    static std::chrono::milliseconds callbackTimeout();
    static void setCallbackTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds helloTimeout();
    static std::chrono::milliseconds frameTimeout();
    static std::chrono::milliseconds exitTimeout();
};

// A flood of refusals or failures is logged at its 1st, 2nd, 4th, 8th ... occurrence, not line
// by line: true when occurrence `++*count` is one of those.
inline bool worthLogging(std::atomic<uint64_t>* count) {
    const uint64_t n = ++*count;
    return (n & (n - 1)) == 0;
}

}  // namespace android::rpc
