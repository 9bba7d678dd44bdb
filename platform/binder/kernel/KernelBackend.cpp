// Adapts the process's driver connection to the backend interface. Operations that need the device
// get it through driverFor, so nothing is opened until the first such call, and a failed open is
// tried again at the next. Without a device, starting the pool does nothing and the registry is an
// empty one, but joining the pool ends the process.
#define LOG_TAG "binder-kernel"

#include "KernelBackend.h"

#include <unistd.h>

#include <log/log.h>

#include "Driver.h"
#include "KernelServiceManager.h"

namespace android::kernel {

namespace {

// A registry for a device that cannot be opened: nothing is found, nothing is published.
class NoServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16&) const override { return nullptr; }
    sp<IBinder> checkService(const String16&) const override { return nullptr; }
    status_t addService(const String16&, const sp<IBinder>&, bool, int) override { return NO_INIT; }
    Vector<String16> listServices(int) override { return {}; }
    status_t lookupService(const String16&, bool, sp<IBinder>* outService) const override {
        // Cleared so that the caller cannot read an old binder beside NAME_NOT_FOUND.
        outService->clear();
        return NAME_NOT_FOUND;
    }

protected:
    IBinder* onAsBinder() override { return nullptr; }
};

class KernelBackend : public backend::Backend {
public:
    explicit KernelBackend(std::string device) : mDevice(std::move(device)) {}

    const char* name() const override { return "kernel"; }

    void startThreadPool() override {
        if (auto driver = driverFor(mDevice); driver != nullptr) driver->startThreadPool();
    }

    bool setMaxThreads(size_t maxThreads) override {
        auto driver = driverFor(mDevice);
        // Zero is refused with or without a device; without one, a nonzero maximum counts as
        // accepted and is not kept here.
        return maxThreads > 0 && (driver == nullptr || driver->setMaxThreads(maxThreads));
    }

    [[noreturn]] void joinThreadPool(bool isMain) override {
        auto driver = driverFor(mDevice);
        // Joining never returns, so it has no result through which to report a missing device.
        LOG_ALWAYS_FATAL_IF(driver == nullptr, "no binder device %s to serve on", mDevice.c_str());
        driver->joinThreadPool(isMain);
    }

    // The driver has no deadline of its own for calls into a client; none is added here.
    void setCallbackTimeout(std::chrono::milliseconds /*timeout*/) override {}

    sp<IServiceManager> serviceManager() override {
        auto driver = driverFor(mDevice);
        // Made per call and not cached, so a later call gets the real registry once the device
        // opens.
        if (driver == nullptr) return sp<NoServiceManager>::make();
        return serviceManagerOver(driver);
    }

private:
    const std::string mDevice;
};

}  // namespace

std::unique_ptr<backend::Backend> makeBackend(const std::string& device) {
    return std::make_unique<KernelBackend>(device);
}

}  // namespace android::kernel
