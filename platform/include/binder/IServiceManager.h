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

    // Waits up to about 5 seconds for `name` to be published; null if it never is. Never waits
    // longer, also on a service too busy (or stopped) to accept the connection.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    // The object published as `name` now, or null: a service whose process has died is not
    // returned, even by a process that still holds its proxy. Does not wait for a name to
    // appear; a service whose listen backlog is full (stopped, or saturated) is waited for
    // a quarter of a second at most.
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    // Publishes a local object under `name`. BAD_VALUE for a null or non-local object or a name
    // that cannot be a file name; ALREADY_EXISTS when another live process holds the name (also
    // when several processes take a stale name at once: exactly one of them gets it);
    // PERMISSION_DENIED when the registry directory is unsafe to use. Publishing again under a
    // name this process holds replaces its object for new lookups without the name ever being
    // missing; on failure the old object keeps the name. Over sockets, TIMED_OUT when another
    // publisher holds the registry directory's lock for 2 seconds (a stopped process).
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false,
                                int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
    // Names of the services reachable now, sorted. Never waits on a service (one that is
    // stopped is listed while its process exists).
    virtual Vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_ALL) = 0;

    // Stand-in extension: looks `name` up as getService (`wait` true) or checkService does, and
    // says why nothing was found: NAME_NOT_FOUND when nothing answers under the name,
    // PERMISSION_DENIED (with one log line) when the registry directory is unsafe to use or the
    // process answering runs as neither the directory's owner nor root; TIMED_OUT when the
    // service's listen backlog stayed full (it is stopped or does not keep up) for the lookup's
    // whole wait (see checkService and getService).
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
