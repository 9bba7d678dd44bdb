/*
 * Implements the generic backend interface over sockets by forwarding thread-pool, registry and
 * timeout calls to Runtime, socketServiceManager() and Limits, keeping no state of its own.
 */
#include "SocketBackend.h"

#include "Limits.h"
#include "Runtime.h"

namespace android::rpc {

namespace {

class SocketBackend : public backend::Backend {
public:
    const char* name() const override { return "socket"; }
    void startThreadPool() override { Runtime::get().startThreadPool(); }
    bool setMaxThreads(size_t maxThreads) override {
        return Runtime::get().setMaxThreads(maxThreads);
    }
    // The flag is ignored, so a main thread joins like any other; the call never returns.
    [[noreturn]] void joinThreadPool(bool /*isMain*/) override { Runtime::get().joinThreadPool(); }
    sp<IServiceManager> serviceManager() override { return socketServiceManager(); }
    void setCallbackTimeout(std::chrono::milliseconds timeout) override {
        Limits::setCallbackTimeout(timeout);
    }
};

}  // namespace

std::unique_ptr<backend::Backend> makeBackend() {
    return std::make_unique<SocketBackend>();
}

}  // namespace android::rpc
