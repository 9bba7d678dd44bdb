#pragma once

// Transaction codes shared by the transport tests and their helper programs.

#include <stdint.h>

namespace rpc_test {

enum : uint32_t {
    // in: String8; out: the same String8.
    kEcho = 1,
    // out: int32 calling pid, int32 calling uid (as the service saw them).
    kIdentity = 2,
    // in: binder callback, int32 x; the service calls the callback's kCallback(x) from the
    // serving thread and returns its int32 answer.
    kCallBackNested = 3,
    // Like kCallBackNested, but the call to the callback is made from a new, non-binder thread.
    kCallBackFromOtherThread = 4,
    // in: binder; the service keeps a reference to it.
    kHold = 5,
    // The service drops every reference kept by kHold.
    kDropHeld = 6,
    // in: binder; out: the same binder.
    kReturnBinder = 7,
    // out: a binder object living in the service (always the same one).
    kGetServiceObject = 8,
    // in: binder; the service links a death recipient that prints "binderDied" to stdout.
    kLinkDeath = 9,
    // One-way: the service process exits normally (leak checks run).
    kQuit = 10,
    // out: int32 1 if the object received is the service's own kGetServiceObject object.
    kIsServiceObject = 11,
    // in: binder callback; one-way calls of kCallback(7) from the service's serving thread.
    kOnewayCallBack = 12,
    // out: int32 calling pid (prints "oneway pid N" for one-way calls).
    kOnewayIdentity = 13,
    // Makes a reply bigger than the transport carries; the call's status says so.
    kHugeReply = 14,
    // in: int32 n; waits (at most 10 s) until n calls of kBarrier are inside the service at
    // once; out: int32 1 if they were, else 0.
    kBarrier = 15,
    // out: int32 which object of the service process answered: 1 for the one published under
    // NAME, 2 for the one published under --second NAME2.
    kWhich = 16,
    // One-way: prints "nested probe 1" when it runs on a thread of the service that is inside
    // its call of a callback for kCallBackNested, else "nested probe 0".
    kNestedProbe = 17,
    // out: a new object of the service; it prints "new object gone nested <1|0>" when its last
    // reference goes, 1 when that happens inside a call of a callback for kCallBackNested.
    kNewObject = 18,
    // in: binder callback; prints "pinging the caller", pings the callback until a ping fails
    // (at most 10 s), then replies with a new object (as kNewObject's) that holds the
    // callback's proxy.
    kReplyOnceCallerGone = 19,
};

// Codes of the callback objects the tests give the service.
enum : uint32_t {
    // in: int32 x; out: int32 x + 1.
    kCallback = 1,
};

}  // namespace rpc_test
