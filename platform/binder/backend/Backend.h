#pragma once

// The seam between the front classes (ProcessState, IPCThreadState, BpBinder, IServiceManager)
// and the transport that carries their transactions. Two backends implement it: the socket
// runtime (rpc/) and the kernel's binder driver (kernel/). The front classes call only what is
// declared here; neither backend reaches into the other.
//
// Which backend runs is decided once per process, at first use: the kernel driver when the
// environment variable BINDER_DEVICE names a device (for example /dev/binder), the socket runtime
// otherwise.

#include <stddef.h>
#include <stdint.h>

#include <chrono>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {
class BpBinder;
}

namespace android::backend {

// The path over which a proxy reaches its remote object `id` (a socket session's object id, a
// driver handle). Proxies hold their connection strongly. Safe to call from any thread.
class Connection {
public:
    virtual ~Connection() = default;

    // Sends `code` to the remote object `id`; waits for the reply unless FLAG_ONEWAY. Statuses
    // as BpBinder::transact documents them; on an error the reply holds no data.
    virtual status_t transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags) = 0;
    // False once the process owning object `id` is known to be gone (a socket session may look
    // at its channels for that).
    virtual bool isObjectAlive(uint64_t id) = 0;
    // Called before a proxy of object `id` is first linked to death: the connection makes sure
    // the owner's death will be noticed without a call.
    virtual void watchForDeath(uint64_t id) = 0;
    // Called from the destructor of `proxy`: the connection gives its references back.
    virtual void proxyDestroyed(BpBinder* proxy) = 0;
};

// A process's transport: its binder thread pool and its service registry. One per process,
// never destroyed. Safe to call from any thread.
class Backend {
public:
    virtual ~Backend() = default;

    // A short name for logs and benchmarks ("socket", "kernel").
    virtual const char* name() const = 0;
    virtual void startThreadPool() = 0;
    // False for 0.
    virtual bool setMaxThreads(size_t maxThreads) = 0;
    // The calling thread serves incoming work until the process ends.
    [[noreturn]] virtual void joinThreadPool(bool isMain) = 0;
    virtual sp<IServiceManager> serviceManager() = 0;
    // See ProcessState::setCallbackTimeout.
    virtual void setCallbackTimeout(std::chrono::milliseconds timeout) = 0;
};

// The backend of this process, chosen at the first call.
Backend& current();

}  // namespace android::backend
