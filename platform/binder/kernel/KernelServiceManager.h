#pragma once

// The service registry over the driver: a client of the context manager (handle 0) speaking the
// platform's service-manager protocol, interface "android.os.IServiceManager":
//   1 getService(String16 name)     -> int32 0, binder (null when absent)
//   2 checkService(String16 name)   -> int32 0, binder
//   3 addService(String16 name, binder, int32 allowIsolated, int32 dumpPriority) -> int32 0
//   4 listServices(int32 dumpPriority) -> int32 0, int32 count, count String16 names
// Every request starts with the interface token; a refused request comes back as a status.

#include <memory>

#include <binder/IServiceManager.h>

namespace android::kernel {

class Driver;

// The registry client of `driver`; safe to call from any thread.
sp<IServiceManager> serviceManagerOver(const std::shared_ptr<Driver>& driver);

}  // namespace android::kernel
