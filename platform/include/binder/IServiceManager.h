#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/Vector.h>

namespace android {

// The service registry: names to objects, shared by the processes of one registry directory, or
// over the binder driver by those of one device, whose servicemanager keeps the names (see the
// platform README). Safe to call from any thread.
class IServiceManager : public IInterface {
public:
    enum {
        DUMP_FLAG_PRIORITY_CRITICAL = 1 << 0,
        DUMP_FLAG_PRIORITY_HIGH = 1 << 1,
        DUMP_FLAG_PRIORITY_NORMAL = 1 << 2,
        DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3,
        DUMP_FLAG_PRIORITY_ALL = DUMP_FLAG_PRIORITY_CRITICAL | DUMP_FLAG_PRIORITY_HIGH |
                                 DUMP_FLAG_PRIORITY_NORMAL | DUMP_FLAG_PRIORITY_DEFAULT,
        DUMP_FLAG_PROTO = 1 << 4,
    };

    // Waits up to about 5 seconds for `name` to be published; null if it never is.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    // The object published as `name` now, or null.
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    // Publishes a local object under `name`. BAD_VALUE for a null or non-local object or a name
    // that cannot be a file name; ALREADY_EXISTS when another live process holds the name;
    // PERMISSION_DENIED when the registry directory is unsafe to use.
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false,
                                int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
    // Names of the services reachable now, sorted.
    virtual Vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_ALL) = 0;

    // Stand-in extension: looks `name` up as getService (`wait` true) or checkService does, and
    // says why nothing was found: NAME_NOT_FOUND when nothing answers under the name,
    // PERMISSION_DENIED (with one log line) when the registry directory is unsafe to use or the
    // process answering runs as neither the directory's owner nor root.
    virtual status_t lookupService(const String16& name, bool wait,
                                   sp<IBinder>* outService) const = 0;
};

sp<IServiceManager> defaultServiceManager();

// Looks `name` up (waiting as getService does) and casts it to the interface I.
template <class INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    const sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) return NAME_NOT_FOUND;
    sp<IBinder> binder;
    const status_t status = sm->lookupService(name, true, &binder);
    *outService = interface_cast<INTERFACE>(binder);
    if (status != NO_ERROR) return status;
    return *outService != nullptr ? NO_ERROR : NAME_NOT_FOUND;
}

}  // namespace android
