#pragma once

#include <errno.h>

#include <android-base/thread_annotations.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/SortedVector.h>

#include <volume/VolumeItf.h>
#include <volume/VolumeManagerNotifierItf.h>

namespace volume {

// The service's fan-out notifier: a VolumeManagerNotifierItf that passes every event it receives
// on to each registered notifier that is still alive. BnVolumeManager creates one and hands it to
// the service's implementation, which reports its events through it; the registry adds one entry
// per registered client and removes it when the client unregisters or dies.
//
// Ownership: notifiers are held by weak reference only; the proxy never keeps one alive. An entry
// whose object has gone stays in the set, as a dead entry, until removeNotifier is called for it.
//
// Order: the set is ordered as wp orders (object address, then reference record address, both
// unsigned), so events reach the notifiers in the order of their addresses in memory, whatever
// the order in which they were added. Each notifier object is held at most once.
//
// Threading: safe to call from any thread.
// - attach, detach and onEvent deliver one event at a time: a fan-out holds mLock from its first
//   call to its last, so the next event waits until every notifier has answered the one before.
// - addNotifier and removeNotifier never wait for a fan-out. They take only the set lock
//   (notifiersLock()), which no one holds while calling a notifier. A notifier may therefore, from
//   inside its own handler (also when that handler is a remote client's and its call back into the
//   service runs on the very thread that delivers the event), add or remove notifiers, itself
//   included.
// - A fan-out of this proxy started on a thread that is delivering one already (from inside a
//   notifier's handler, or the service's code reached by a remote client's call from inside its
//   handler, which the transport runs on the delivering thread) would wait for ever for mLock,
//   which is not recursive. It is refused instead: it calls nothing, logs an error (tag
//   "VolumeManagerNotifierProxy") and returns kReenteredFanOut. An event to be reported from
//   there belongs on another thread.
// - size() reads the set's own count under the set lock, held for that read alone: it never
//   waits for a fan-out.
//
// The set lock is not a field: it is the mutex that a process-wide table assigns to the proxy by
// its address, because the proxy keeps its published layout (mLock and mNotifiers, nothing more).
//
// Lock order: mLock, then the registry's lock (BnVolumeManager::mLock, reached when a notifier of
// the service's own process registers from inside its handler), then the set lock. The registry
// takes only the set lock, never mLock; nothing is called out while the set lock is held; the
// proxy never takes the registry's lock itself.
class VolumeManagerNotifierProxy : public virtual VolumeManagerNotifierItf {
public:
    VolumeManagerNotifierProxy();

    // The fan-out. Each entry is visited in set order: its weak reference is promoted; a dead entry
    // is skipped silently and stays in the set; a live one is called with the arguments unchanged.
    // Returns the result of the last notifier called, or 0 when none was called. A failure result
    // does not stop delivery to the entries after it. No copy of the set and no allocation is made.
    //
    // Changes to the set while a fan-out runs: the fan-out walks the set with a cursor, the entry
    // it visited last, and each step takes the first entry that sorts after the cursor in the set
    // as it stands at that moment. So during a fan-out:
    // - an entry removed before the cursor reaches it is not called by this fan-out;
    // - an entry being called when it is removed completes its call (the fan-out holds a strong
    //   reference for the length of the call);
    // - an entry added gets this event only if it sorts after the cursor; otherwise its first
    //   event is the next one;
    // - no entry is called twice by one fan-out.
    // A notifier whose last strong reference was the fan-out's is destroyed with only mLock held:
    // its destructor may add or remove notifiers; a fan-out it starts is refused as above.
    //
    // A remote client that does not answer: each call to a client's notifier is one synchronous
    // transaction, which the socket transport bounds with its call deadline (over the binder
    // driver no deadline applies: a client that never answers holds up this and every later event
    // until its process dies, as on the platform). A client that misses the deadline is
    // taken for broken: its call returns 0 (the reply of a failed transaction), the fan-out goes
    // on to the next entries in order, and the transport drops the client's connection, so its
    // death notice (binderDied) ends its registration as the death of its process would, with the
    // warning line. Until that notice has removed it, the entry stays in the set and a later
    // fan-out calls it again, which fails at once on the dropped connection. One stuck client
    // therefore delays each fan-out at most by one deadline, and only the first one it misses.
    // `volume` must not be null.
    //
    // What a refused fan-out (see Threading) returns.
    static constexpr int kReenteredFanOut = -EDEADLK;
    int attach(const android::sp<VolumeItf>& volume) override;
    int detach(const android::sp<VolumeItf>& volume) override;
    int onEvent(unsigned int code, int value) override;

    virtual ~VolumeManagerNotifierProxy();

    // Adds `notifier` to the set; an equal entry already present is replaced, so the set keeps one.
    // The object should be held by an sp elsewhere: one that never had a strong reference becomes
    // owned by the first fan-out's promotion (its onFirstRef runs then, under the set lock) and is
    // destroyed when that fan-out lets it go, as wp::promote makes it everywhere.
    virtual void addNotifier(const android::wp<VolumeManagerNotifierItf>& notifier);
    // Removes the entry equal to `notifier`, if any.
    virtual void removeNotifier(const android::wp<VolumeManagerNotifierItf>& notifier);
    // Logs "notifier size[%d]" (info, tag "VolumeManagerNotifierProxy") with the number of
    // entries, dead ones included, and returns it. The value may be out of date on return.
    virtual int size();

private:
    VolumeManagerNotifierProxy(const VolumeManagerNotifierProxy&) = delete;
    VolumeManagerNotifierProxy& operator=(const VolumeManagerNotifierProxy&) = delete;

    template <typename Deliver>
    int fanOut(Deliver deliver) EXCLUDES(mLock, notifiersLock());

    // One step of a fan-out: finds the first entry after `cursor` (the first entry of all when
    // `started` is false), moves `cursor` to it, records its index in `*position` (a hint for the
    // next step) and promotes it into `*next` (null for a dead entry). Returns false when no entry
    // is left. `*next` must be null on entry, so that no notifier can be released while the set
    // lock is held.
    bool stepLocked(android::wp<VolumeManagerNotifierItf>& cursor, bool started, size_t* position,
                    android::sp<VolumeManagerNotifierItf>* next) REQUIRES(notifiersLock());
    // Index of the first entry that sorts after `key`, or the set's size.
    size_t upperBoundLocked(const android::wp<VolumeManagerNotifierItf>& key) const
            REQUIRES(notifiersLock());

    // The set lock: guards mNotifiers. Held only for short work on the set; never while a
    // notifier is called and never while a strong reference to a notifier is dropped. Taken
    // after mLock, never before.
    __attribute__((visibility("hidden"))) android::Mutex& notifiersLock() const;

    // Held by a fan-out for all of its work: one event at a time. Never needed by addNotifier,
    // removeNotifier or size().
    android::Mutex mLock;
    android::SortedVector<android::wp<VolumeManagerNotifierItf>> mNotifiers
            GUARDED_BY(notifiersLock());
};

}  // namespace volume
