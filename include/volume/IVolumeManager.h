#pragma once

#include <android-base/thread_annotations.h>
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/KeyedVector.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include <volume/VolumeItf.h>
#include <volume/VolumeManagerImplItf.h>
#include <volume/VolumeManagerNotifierProxy.h>

namespace volume {

// The binder interface of the volume manager service, descriptor "volume.VolumeManager".
//
// A client turns the service's binder into an IVolumeManager with asInterface and calls it; for
// a service in another process every call is one synchronous transaction. The int results are
// carried unchanged; the library gives them no meaning of its own, except for the statuses that
// addNotifier and removeNotifier return for requests they refuse, and the PERMISSION_DENIED that
// startup and shutdown return to callers the service does not admit (see BnVolumeManager).
class IVolumeManager : public android::IInterface {
public:
    // Transaction codes. They do not follow the order of the operations below.
    enum : uint32_t {
        ADD_NOTIFIER = android::IBinder::FIRST_CALL_TRANSACTION,  // 1
        REMOVE_NOTIFIER,                                          // 2
        STARTUP,                                                  // 3
        SHUTDOWN,                                                 // 4
        GET_VOLUME_COUNT,                                         // 5
        GET_VOLUME,                                               // 6
        GET_SERVER_VERSION,                                       // 7
    };

    // "volume.VolumeManager"; built when the library is loaded, lives until the process exits.
    static const android::String16 descriptor;
    // Always `descriptor`.
    virtual const android::String16& getInterfaceDescriptor() const;
    // Null for a null binder; the stub itself for a BnVolumeManager of this process; otherwise a
    // new BpVolumeManager on each call.
    static android::sp<IVolumeManager> asInterface(const android::sp<android::IBinder>& obj);

    IVolumeManager();
    virtual ~IVolumeManager();

    // Asks the service to start up (transaction STARTUP).
    virtual int startup() = 0;
    // Asks the service to shut down (transaction SHUTDOWN).
    virtual int shutdown() = 0;
    // `notifier` is the binder of the calling client's BnVolumeManagerNotifier.
    virtual int addNotifier(const android::sp<android::IBinder>& notifier) = 0;
    // Ends the calling client's registration.
    virtual int removeNotifier(const android::sp<android::IBinder>& notifier) = 0;
    // The number of volumes.
    virtual int getVolumeCount() = 0;
    // Never null through a transaction (see BnVolumeManager::getVolume); a caller in the
    // service's own process that reaches the stub directly gets the implementation's volume as
    // it was returned.
    virtual android::sp<VolumeItf> getVolume(unsigned int index) = 0;
    // The service's version string.
    virtual android::String8 getServerVersion() = 0;
};

// Client proxy of a remote IVolumeManager. Takes no lock; safe to call from several threads at
// once; each call blocks until the service has replied.
//
// No status is examined except by getServerVersion: when a transaction fails (the service died,
// the token was refused) the int operations return 0, getVolume a new volume of empty texts, and
// getServerVersion an empty string, after logging each failed step ("%s %d:check return value
// failed", error, tag "IVolumeManager"; 111 token write, 112 transact, 113 exception code).
class BpVolumeManager : public android::BpInterface<IVolumeManager> {
public:
    // `impl` is the service's binder.
    explicit BpVolumeManager(const android::sp<android::IBinder>& impl);

    //@{
    // The operations of IVolumeManager, each one synchronous transaction to the service.
    int startup() override;
    int shutdown() override;
    int addNotifier(const android::sp<android::IBinder>& notifier) override;
    int removeNotifier(const android::sp<android::IBinder>& notifier) override;
    int getVolumeCount() override;
    android::sp<VolumeItf> getVolume(unsigned int index) override;
    android::String8 getServerVersion() override;
    //@}

private:
    int transactForInt(uint32_t code);
    int transactWithBinder(uint32_t code, const android::sp<android::IBinder>& binder);
};

class VolumeManagerNotifierDeathRecipient;
class VolumeManagerNotifierWapper;

// Which callers every BnVolumeManager of the process answers for startup, shutdown and the dump
// transaction (see BnVolumeManager).
enum class AdminCallers {
    kServiceUserOrRoot,  // the default: the service's own effective user, or root
    kAnyone,             // every caller that can reach the service
};
// Process-wide, for every BnVolumeManager of the process; takes effect for the next request.
// Safe to call from any thread.
void setAdminCallers(AdminCallers callers);
AdminCallers adminCallers();

// The service stub that a volume service publishes. Forwards startup, shutdown, getVolumeCount,
// getVolume and getServerVersion to the service's implementation object, keeps the registry of
// client notifiers (one registration per client process), and answers dump requests.
//
// Ownership: the stub holds the implementation (mImpl), the fan-out notifier (mNotifierProxy,
// which the implementation also receives and may outlive the stub) and, per registration, the
// client's wrapper and death recipient. Each death recipient holds the stub strongly:
//
//     BnVolumeManager --mDeathRecipients--> VolumeManagerNotifierDeathRecipient
//            ^                                            |
//            +------------------mManager------------------+
//
// Only the end of the registration (removeNotifier, or the client's death) breaks that cycle, so
// the stub lives as long as any client is registered and its destructor meets an empty registry.
// The stub must be owned through sp.
//
// Administrative requests: startup, shutdown and the platform's dump transaction are answered
// only for callers that run as the service's own (effective) user or as root, unless the process
// has opened them with setAdminCallers(AdminCallers::kAnyone). A refused startup or shutdown
// reaches neither the implementation nor its result: the reply carries PERMISSION_DENIED as the
// operation's int result (so the caller's startup() or shutdown() returns -1, never the 0 of a
// failed call), and a refused dump transaction returns PERMISSION_DENIED and writes nothing to the
// requester's descriptor. Each refusal writes one warning line (tag "IVolumeManager") with the
// caller's pid and uid. Direct calls of startup, shutdown and dump inside the service process are
// never checked: only requests that arrive as transactions are. The caller's user is the one the
// transport reports for the call (getCallingUid): its effective user over the binder driver, its
// real user over the socket transport (the kernel's credentials of each message). The two differ
// only for a set-user-id client.
//
// Threading: safe to call from any thread; transactions arrive on several binder threads at
// once. mLock guards the registry. Lock order: mLock, then the fan-out notifier's set lock; the
// registry never takes the fan-out's delivery lock, so registrations and removals never wait for an
// event being delivered (a client may unregister from inside its event handler). The
// implementation and the clients are never called with mLock held: wrappers and recipients that
// leave the registry are released after mLock, and a registered binder's liveness is asked with
// mLock released (the registration is found again by its recipient afterwards).
//
// Registry requests a client can get wrong are refused with a status and change nothing:
// - addNotifier or removeNotifier with a null binder: BAD_VALUE;
// - addNotifier, from another process, with a binder of the service's own process (typically
//   the service's own stub sent back): BAD_VALUE. It cannot be the caller's notifier, and no death
//   notice would ever end its registration. A notifier of the service's own process that the
//   service registers itself (a direct call, outside any transaction) registers fully;
// - addNotifier or removeNotifier as a one-way transaction (FLAG_ONEWAY), or any registry call
//   whose calling process id is 0: INVALID_OPERATION. A one-way call carries no caller process id
//   (the platform reports 0), so it could only be filed under a key that every one-way caller
//   shares. The result is written into the reply as for any refusal, though a one-way caller never
//   reads it;
// - addNotifier from a process that is registered already (same binder or another) with a
//   binder that is alive: ALREADY_EXISTS, and the existing registration stays as it is. A
//   registration whose binder the transport already reports dead (isBinderAlive() false), while
//   its death notice has yet to run, is no refusal: it is removed (its death link with it) and
//   the new one made, so that a client whose connection the service dropped, or a new process
//   with a reused id, registers at once. Its late notice then removes nothing. A notifier of the
//   service's own process is always alive;
// - removeNotifier from a process that is not registered: NAME_NOT_FOUND;
// - addNotifier with a binder of another process whose death cannot be watched (linkToDeath
//   fails, typically with DEAD_OBJECT because that process is gone): the registration is undone
//   and linkToDeath's status returned. A binder of the service's own process, which no death
//   notice watches, registers fully.
// removeNotifier finds the registration by the calling process alone, whatever binder it is
// given, and removes the death link from the binder the registration was made with. A death
// notice removes the registration of its own recipient only: after a removal, or once the
// process id has registered anew, it removes nothing (it still logs its warning line).
//
// Each registration is one entry of the fan-out notifier, which delivers each event at most
// once per entry. A client that removes its notifier and adds one again while an event is being
// delivered (from inside its handler, say) has two entries in that event's path: the event may
// reach the new one too (when it sorts after the entry being delivered to), or neither (when the
// old one had not been reached and the new one sorts before). Later events reach it once.
//
// A registration ends with the death of the process whose binder was registered. Over the binder
// driver a client can register a binder of a third process (the socket transport refuses to
// carry one): that registration then stays, filed under the caller's process id, until the third
// process dies or the caller removes it.
class BnVolumeManager : public android::BnInterface<IVolumeManager> {
public:
    // `impl` must not be null. Hands the new fan-out notifier to impl->setNotifier once, before
    // returning.
    explicit BnVolumeManager(const android::sp<VolumeManagerImplItf>& impl);

    //@{
    // The operations of IVolumeManager: addNotifier and removeNotifier keep the registry (see
    // above); the others forward to the implementation and return its result unchanged.
    int startup() override;
    int shutdown() override;
    int addNotifier(const android::sp<android::IBinder>& notifier) override;
    int removeNotifier(const android::sp<android::IBinder>& notifier) override;
    int getVolumeCount() override;
    // The implementation's volume, as it made it (no copy). The implementation must not return
    // null; if it does, a client asking through a transaction receives a volume of eight empty
    // texts, the same as a failed call gives, and the reply keeps its layout.
    android::sp<VolumeItf> getVolume(unsigned int index) override;
    android::String8 getServerVersion() override;
    //@}

    // Writes "-[volume.VolumeManager]-\n" and then, for the first argument "notifier" (exactly),
    // the registry: "notifier size[N]\n" and one "notifier[0x<wrapper address>] pid[<pid>] \n" per
    // registration in ascending process id order, the address in lowercase hex zero-padded to at
    // least 8 digits; for any other arguments, what the implementation's dump appends. Returns
    // NO_ERROR whatever became of the write.
    //
    // `fd` belongs to the requester, who may keep it full, close its reading end, or change its
    // file status flags at any time (they live on the open file description, which the requester
    // and any other dump into the same descriptor share). The report is written without blocking,
    // waiting for room for at most kDumpWriteDeadlineMs in all; what is not written by then is
    // dropped. The write never raises SIGPIPE in this process: a socket is written with
    // MSG_DONTWAIT | MSG_NOSIGNAL; for every other descriptor SIGPIPE is blocked on the writing
    // thread and a SIGPIPE the write raised is discarded. A pipe or FIFO is written through a
    // private pipe and splice(SPLICE_F_NONBLOCK), and a regular file (whose writes never wait for
    // room) directly; neither touches the flags, so the requester cannot stretch the deadline.
    // Should the service have no descriptor left for the private pipe, nothing is written. Any
    // other descriptor (a tty, a character device), and a pipe on a kernel that cannot splice
    // between pipes (before 2.6.31), is switched to non-blocking for the length of the write and
    // its flags restored afterwards: there a requester sharing the descriptor can defeat the
    // deadline by clearing O_NONBLOCK, and the restore undoes flags it changed meanwhile.
    android::status_t dump(int fd, const android::Vector<android::String16>& args) override;
    // How long dump waits, in all, for room in the requester's descriptor.
    static constexpr int kDumpWriteDeadlineMs = 2000;

    // Decodes the seven transactions of IVolumeManager; anything else goes to BBinder.
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;

    // Runs no code of its own: releases mImpl, the registry (empty by then) and the fan-out
    // notifier, without calling the implementation.
    virtual ~BnVolumeManager();

private:
    friend class VolumeManagerNotifierDeathRecipient;

    // What leaves the registry with one registration; released by its holder after mLock.
    struct Registration {
        android::sp<VolumeManagerNotifierWapper> wrapper;
        android::sp<VolumeManagerNotifierDeathRecipient> recipient;
    };

    // Takes the registration of `pid` out of both maps and the fan-out notifier.
    Registration takeRegistrationLocked(unsigned int pid) REQUIRES(mLock);
    // Registers `notifier` under `pid`, which must be free, and links its death recipient.
    // Returns NO_ERROR, or the failed link's status with the registration taken out into
    // *undone.
    android::status_t addRegistrationLocked(unsigned int pid,
                                            const android::sp<android::IBinder>& notifier,
                                            Registration* undone) REQUIRES(mLock);
    // Ends the registration of `pid` if `recipient` is still its recipient (death notice).
    void onNotifierDied(unsigned int pid, const VolumeManagerNotifierDeathRecipient* recipient)
            EXCLUDES(mLock);
    void dumpRegistry(android::String8& report) EXCLUDES(mLock);

    // Set by the constructor, never null nor changed afterwards.
    android::sp<VolumeManagerNotifierProxy> mNotifierProxy;
    android::Mutex mLock;
    // Key: the client's process id as the kernel reports it for the registering call, unsigned.
    // Both maps hold the same keys, in ascending order; no value is null.
    android::KeyedVector<unsigned int, android::sp<VolumeManagerNotifierWapper>> mNotifiers
            GUARDED_BY(mLock);
    android::KeyedVector<unsigned int, android::sp<VolumeManagerNotifierDeathRecipient>>
            mDeathRecipients GUARDED_BY(mLock);
    // Set by the constructor, never null nor changed afterwards.
    android::sp<VolumeManagerImplItf> mImpl;
};

// Watches one registered client's notifier binder and ends that client's registration when its
// process dies. Created by BnVolumeManager::addNotifier only; held by the stub's registry (and,
// for the length of binderDied, by the platform).
class VolumeManagerNotifierDeathRecipient : public android::IBinder::DeathRecipient {
public:
    // `manager` must not be null.
    VolumeManagerNotifierDeathRecipient(const android::sp<BnVolumeManager>& manager, int pid);

    // Logs "Application PID[%d] die" (warning, tag "IVolumeManager") before taking the stub's
    // lock, then removes the registration of mPid if this recipient is still its recipient.
    void binderDied(const android::wp<android::IBinder>& who) override;

    virtual ~VolumeManagerNotifierDeathRecipient();

private:
    friend class BnVolumeManager;

    // Strong: keeps the stub alive while the registration lasts (see BnVolumeManager). Set by the
    // constructor, never null nor changed afterwards.
    android::sp<BnVolumeManager> mManager;
    int mPid;
    // The binder it is linked to is not kept here but found through the registration's wrapper,
    // which holds it (removeNotifier), so that the recipient keeps its published layout.
};

}  // namespace volume
