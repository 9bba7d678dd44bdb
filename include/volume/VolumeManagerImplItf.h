#pragma once

#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include <volume/VolumeItf.h>
#include <volume/VolumeManagerNotifierItf.h>

namespace volume {

// The operations a volume service implements and BnVolumeManager forwards to. Written by the
// service, outside the library.
//
// Threading: every operation may be called from several binder threads at once, and never under
// a lock of the library; an implementation must be safe for that.
class VolumeManagerItf : public virtual android::RefBase {
public:
    // A client asked the service to start up; the result goes back to it unchanged.
    virtual int startup() = 0;
    // A client asked the service to shut down; the result goes back to it unchanged.
    virtual int shutdown() = 0;
    // Receives the service's fan-out notifier once, from BnVolumeManager's constructor, before any
    // client can register. Keep the reference to report attach, detach and other events from any
    // thread; with no client registered those calls reach nobody and return 0. An event reported
    // from inside one of these operations may be refused: a client that calls the service from
    // inside its event handler has that call served on the thread that delivers the event, and a
    // second delivery started there returns VolumeManagerNotifierProxy::kReenteredFanOut. Events
    // reported from a thread of the service's own are never refused so.
    virtual void setNotifier(const android::sp<VolumeManagerNotifierItf>& notifier) = 0;
    // The number of volumes, as the client receives it.
    virtual int getVolumeCount() = 0;
    // Must never return null: the volume is written into the reply as it comes. (The stub guards
    // against a null result anyway; see IVolumeManager.h.)
    virtual android::sp<VolumeItf> getVolume(unsigned int index) = 0;
    // The service's version string, as the client receives it.
    virtual android::String8 getServerVersion() = 0;
    virtual ~VolumeManagerItf() {}
};

// The service's implementation object, as BnVolumeManager holds it.
class VolumeManagerImplItf : public virtual VolumeManagerItf {
public:
    // Answers a dump request that the stub does not answer itself. `out` already holds the
    // report's header; whatever it holds on return is written to the requester.
    virtual void dump(const android::Vector<android::String16>& args, android::String8& out) = 0;
    virtual ~VolumeManagerImplItf() {}
};

}  // namespace volume
