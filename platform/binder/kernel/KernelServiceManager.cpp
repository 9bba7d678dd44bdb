#include "KernelServiceManager.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include <binder/Parcel.h>
#include <utils/String8.h>

#include "Driver.h"

namespace android::kernel {

namespace {

const String16& descriptor() {
    static const String16* const sDescriptor = new String16("android.os.IServiceManager");
    return *sDescriptor;
}

enum : uint32_t {
    GET_SERVICE = IBinder::FIRST_CALL_TRANSACTION,
    CHECK_SERVICE,
    ADD_SERVICE,
    LIST_SERVICES,
};

constexpr auto kGetServiceWait = std::chrono::seconds(5);

class KernelServiceManager : public IServiceManager {
public:
    explicit KernelServiceManager(const std::shared_ptr<Driver>& driver)
        : mManager(driver->proxyFor(0)) {}

    sp<IBinder> getService(const String16& name) const override {
        // The platform's client waits for a name by asking again; the pause grows from 1 ms to
        // 100 ms, so a service that comes up soon is found soon.
        const auto deadline = std::chrono::steady_clock::now() + kGetServiceWait;
        long pauseNs = 1000000;
        for (;;) {
            if (sp<IBinder> binder = lookup(CHECK_SERVICE, name); binder != nullptr) return binder;
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            struct timespec pause = {0, pauseNs};
            nanosleep(&pause, nullptr);
            pauseNs = std::min(pauseNs * 2, 100000000L);
        }
    }

    sp<IBinder> checkService(const String16& name) const override {
        return lookup(CHECK_SERVICE, name);
    }

    status_t lookupService(const String16& name, bool wait,
                           sp<IBinder>* outService) const override {
        *outService = wait ? getService(name) : checkService(name);
        return *outService != nullptr ? NO_ERROR : NAME_NOT_FOUND;
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated,
                        int dumpsysFlags) override {
        if (service == nullptr || service->localBinder() == nullptr) return BAD_VALUE;
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(descriptor());
        data.writeString16(name);
        data.writeStrongBinder(service);
        data.writeInt32(allowIsolated ? 1 : 0);
        data.writeInt32(dumpsysFlags);
        if (status_t status = manager()->transact(ADD_SERVICE, data, &reply); status != OK) {
            return status;
        }
        return reply.readExceptionCode() == 0 ? OK : UNKNOWN_ERROR;
    }

    Vector<String16> listServices(int dumpsysFlags) override {
        Vector<String16> names;
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(descriptor());
        data.writeInt32(dumpsysFlags);
        if (manager()->transact(LIST_SERVICES, data, &reply) != OK) return names;
        if (reply.readExceptionCode() != 0) return names;
        int32_t count = 0;
        if (reply.readInt32(&count) != OK || count < 0) return names;
        for (int32_t i = 0; i < count; ++i) {
            String16 name;
            if (reply.readString16(&name) != OK) break;
            names.add(name);
        }
        return names;
    }

protected:
    // The proxy this object holds: it lives at least as long as the registry client, so the
    // caller's new reference is taken on a live object.
    IBinder* onAsBinder() override { return mManager.get(); }

private:
    const sp<IBinder>& manager() const { return mManager; }

    sp<IBinder> lookup(uint32_t code, const String16& name) const {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(descriptor());
        data.writeString16(name);
        if (manager()->transact(code, data, &reply) != OK) return nullptr;
        if (reply.readExceptionCode() != 0) return nullptr;
        return reply.readStrongBinder();
    }

    // The context manager's proxy (handle 0), held for this object's life. Calls to handle 0 reach
    // whichever process is the device's context manager now, so one that took over after the
    // first one died is reached through this proxy too.
    const sp<IBinder> mManager;
};

}  // namespace

sp<IServiceManager> serviceManagerOver(const std::shared_ptr<Driver>& driver) {
    return sp<KernelServiceManager>::make(driver);
}

}  // namespace android::kernel
