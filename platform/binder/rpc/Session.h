#pragma once

// A session: the connection between this process and one peer process, made when a client looks
// up a service. It is several channels (sockets):
//   - caller channels, on which this process calls and the peer serves: the client's forward
//     channels (opened on demand, up to kMaxForwardChannels) or, on the service's side, the
//     reverse channels the client opened at session start;
//   - served channels, which this process's binder threads watch and serve: the other half.
// A thread that calls takes an idle caller channel, writes the request and reads the reply itself.
// A call made while serving a call of the same session goes on the channel being served (the
// peer's thread waiting there serves it in place), so nested calls need no extra thread.
//
// Objects: a local object sent to the peer gets a numeric id in mExports, which holds it strongly
// and counts the references sent; the peer gives references back with kRelease frames and the
// entry goes when its count reaches 0. Objects received become BpBinder proxies, one per id,
// held weakly in mImports.
//
// Ownership: proxies and the runtime's poll sources hold the session (shared_ptr); the session
// holds its channels and exported objects, and its proxies only weakly. Death (end of stream on
// any channel, a write failure, or a protocol violation) shuts every channel down, drops all
// exports, and posts the proxies' death notices to a binder thread.
//
// Files, by job: Session.cpp (opening a session, its hello, its life), SessionChannelPool.cpp
// (its channels and the pool of idle caller channels), SessionCalls.cpp (calls out and in, and
// the parcels they carry), SessionObjects.cpp (object tables and reference counts),
// SessionDeath.cpp (the end of a session).
//
// Threading: safe to use from any thread. mLock guards the tables and channel lists; it is never
// held while calling out (transactions, destructors of objects, death recipients) or doing I/O.

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "../backend/Backend.h"
#include "Channel.h"
#include "FrameCodec.h"
#include "FutexLock.h"

namespace android {
class BpBinder;
}

namespace android::rpc {

class Session : public backend::Connection, public std::enable_shared_from_this<Session> {
public:
    static constexpr size_t kMaxForwardChannels = 16;
    static constexpr size_t kReverseChannels = 3;

    // Client side: connects to the service socket at `path`, sends the session's hello and
    // gives the proxy of the service in *root. Null with *status set on failure:
    // PERMISSION_DENIED (and a log line) when the process answering runs as neither
    // `serverUid` nor root. The service's acknowledgement is not waited for here: the first
    // call goes out behind the hello and its reader takes the acknowledgement before the reply
    // (a session the service refuses ends at that call, with DEAD_OBJECT). No other channel
    // joins the session before the acknowledgement has come (awaitSessionAck).
    // `roomDeadline` bounds the wait for room in a full listen backlog (Channel::connectTo).
    static std::shared_ptr<Session> connect(
            const std::string& path, uid_t serverUid, sp<IBinder>* root, status_t* status,
            const std::chrono::steady_clock::time_point* roomDeadline = nullptr);
    // Service side: a session opened by a peer's kNewSession hello, whose object 0 is `root`.
    Session(uint64_t token, pid_t peerPid, sp<IBinder> root);
    ~Session() override;

    uint64_t token() const { return mToken; }
    pid_t peerPid() const { return mPeerPid; }
    bool isDead() const EXCLUDES(mLock);
    // isDead(), after looking whether the peer hung up on an idle caller channel (a client
    // without reverse channels has no channel that the runtime watches). One poll, no read.
    bool checkAlive() EXCLUDES(mLock);
    // checkAlive(), looking for the hang-up also when the reverse channels are open: their
    // watcher notices the peer's death on a binder thread, maybe only after the caller has asked.
    // For a lookup, which must not hand out the proxy of a process already gone. One poll.
    bool checkAliveNow() EXCLUDES(mLock);
    // The proxy of the peer's object 0 (the service), if one is alive.
    sp<IBinder> rootProxy() EXCLUDES(mLock);

    // Sends a call to the peer's object `id` (see BpBinder::transact for the statuses).
    status_t transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) override EXCLUDES(mLock);
    // Every object of the peer dies with the session: checkAlive().
    bool isObjectAlive(uint64_t /*id*/) override { return checkAlive(); }
    // Called before a proxy's first death link: makes sure this process watches the session, so
    // that the peer's death is noticed without a call.
    // When they cannot be opened (logged), the death is learnt as without them.
    void watchForDeath(uint64_t /*id*/) override EXCLUDES(mLock) {
        if (mIsClient) (void)openReverseChannelsOnce(nullptr);
    }
    // Called by a proxy's destructor: gives its references back to the owner.
    void proxyDestroyed(BpBinder* proxy) override EXCLUDES(mLock);

    // Channel set-up, from the hello handling.
    void addCallerChannel(std::shared_ptr<Channel> channel) EXCLUDES(mLock);
    void addServedChannel(const std::shared_ptr<Channel>& channel) EXCLUDES(mLock);
    // Service side: a channel the client joins to the session with `role`. False (nothing
    // changed) when the session is dead or already has as many channels of that role as
    // Limits allows.
    [[nodiscard]] bool addJoinedChannel(const std::shared_ptr<Channel>& channel, ChannelRole role)
            EXCLUDES(mLock);
    // Serves what has arrived on a served channel (from a poll event). False when the channel is
    // finished (the session died). `heldRoot`, when not null, is a service object that the
    // caller holds strongly until this returns: a call to object 0, when that is `heldRoot`,
    // goes to it without a lookup in mExports or a reference count of its own.
    bool serveAvailable(Channel* channel, IBinder* heldRoot) EXCLUDES(mLock);
    enum class ServeResult { kServed, kNothing, kFinished };
    // Reads and serves one frame; `blocking` waits up to the channel's receive timeout, and
    // while a frame arrives in pieces no longer than `bound` allows (null: no bound).
    // `heldRoot` as for serveAvailable.
    ServeResult serveOne(Channel* channel, bool blocking, IBinder* heldRoot,
                         const Channel::ReadBound* bound = nullptr) EXCLUDES(mLock);

    // Ends the session (once); `why` is logged when not null.
    void die(const char* why) EXCLUDES(mLock);

private:
    struct Export {
        sp<IBinder> binder;
        int64_t refs;  // sent, plus returned by the peer, minus released; see returnProxy()
    };
    static constexpr uint64_t kMaxRefs = 1u << 30;
    struct Import {
        BpBinder* proxy;
        wp<BpBinder> ref;
    };
    enum class Handled { kContinue, kReply, kFailed };

    // Sends `parcel` with `header`, whose size fields are set here.
    [[nodiscard]] status_t sendParcel(Channel* channel, const FrameHeader& header,
                                      const Parcel& parcel) EXCLUDES(mLock);
    [[nodiscard]] status_t readParcel(Channel* channel, const FrameView& frame, Parcel* parcel)
            EXCLUDES(mLock);
    // The parts of sendParcel and readParcel for parcels with objects, out of the common path.
    [[nodiscard]] status_t sendParcelWithObjects(Channel* channel, const FrameHeader& header,
                                                 const Parcel& parcel) EXCLUDES(mLock);
    [[nodiscard]] status_t readParcelWithObjects(Channel* channel, const FrameView& frame,
                                                 Parcel* parcel) EXCLUDES(mLock);
    Handled handleFrame(Channel* channel, const FrameView& frame, status_t* status, Parcel* reply,
                        IBinder* heldRoot) EXCLUDES(mLock);
    [[nodiscard]] status_t serveTransaction(Channel* channel, const FrameView& frame,
                                            IBinder* heldRoot) EXCLUDES(mLock);
    status_t waitForReply(Channel* channel, Parcel* reply) EXCLUDES(mLock);
    void protocolError(Channel* channel, const char* why) EXCLUDES(mLock);
    status_t failedSend(status_t status, Parcel* reply) EXCLUDES(mLock);

    std::shared_ptr<Channel> acquireCallerChannel() EXCLUDES(mLock);
    void releaseCallerChannel(std::shared_ptr<Channel> channel) EXCLUDES(mLock);
    // Client side: connects a new channel with `role` and sends its hello; null with *status
    // set (and a log line) when that fails.
    std::shared_ptr<Channel> openChannel(ChannelRole role, status_t* status) EXCLUDES(mLock);
    status_t sendOneway(const FrameHeader& header, const Parcel* parcel) EXCLUDES(mLock);

    // DEAD_OBJECT (nothing exported) once the session is dead.
    [[nodiscard]] status_t exportObject(const sp<IBinder>& binder, uint64_t* id) EXCLUDES(mLock);
    // The object a call to `id` goes to, or null; *dead then tells whether the session had died
    // (its exports are then gone), read under the same lock. The object is held in *holder for
    // the call, except for object 0 while the peer holds it when `heldRoot` is that object:
    // then neither mLock nor a reference count is touched (the caller holds it).
    IBinder* lookupExport(uint64_t id, IBinder* heldRoot, sp<IBinder>* holder, bool* dead)
            EXCLUDES(mLock);
    sp<IBinder> importProxy(uint64_t id) EXCLUDES(mLock);
    // False when the peer releases what it does not hold; true (nothing done) once the
    // session is dead.
    [[nodiscard]] bool releaseExport(uint64_t id, uint64_t refs) EXCLUDES(mLock);
    uint64_t returnProxy(BpBinder* proxy) EXCLUDES(mLock);
    sp<IBinder> takeBackExport(uint64_t id) EXCLUDES(mLock);
    std::shared_ptr<Session> eraseExportLocked(std::unordered_map<uint64_t, Export>::iterator it)
            REQUIRES(mLock);

    Session(uint64_t token, std::string path, uid_t serverUid);
    static bool isTrustedServer(uid_t peer, uid_t serverUid);
    const char* handshake(Channel* first);
    static const char* awaitAck(Channel* channel);
    // `bound` with a deadline for an acknowledgement, set a handshake's time from now when it
    // has none yet; returns `bound`.
    static const Channel::ReadBound* ackBound(Channel::ReadBound* bound);
    // Client side: true once the service has acknowledged the session's hello; false when the
    // session died or the acknowledgement did not come in time (the session then dies). When
    // no call is reading the first channel, reads the acknowledgement from it here: `held` is
    // the channel this thread holds for a call it has not yet sent, or null.
    [[nodiscard]] bool awaitSessionAck(Channel* held) EXCLUDES(mLock);
    // From a reply's reader: takes a kHelloAck that arrived on `channel`. False when it is not
    // the awaited acknowledgement (a protocol error).
    [[nodiscard]] bool acceptSessionAck(Channel* channel) EXCLUDES(mLock);
    // From a reply's reader whose read timed out: true (and a log line) when `channel` is the
    // first channel and the acknowledgement has not come within the handshake's time.
    [[nodiscard]] bool ackOverdue(Channel* channel) EXCLUDES(mLock);
    [[nodiscard]] status_t openReverseChannels();
    // Client side: opens the reverse channels if this session has none yet. Until then an idle
    // client costs the service one connection; they are opened the first time the client sends
    // an object of its own (before that frame goes out, so the service can call it back at
    // once) or links to the service's death (which it learns through them). OK when the
    // session has them; otherwise why not (logged), and the next such call tries again.
    [[nodiscard]] status_t openReverseChannelsOnce(Channel* held) EXCLUDES(mLock);
    // Client side: makes every forward channel, and each one opened later, report the writer of
    // each frame. Until the client first sends an object of its own, what arrives on them is
    // replies, which credit nobody, so they do without SO_PASSCRED: on a socket where either end
    // asks for credentials, each message read takes and drops references on the writer's
    // process record, the service's, shared by all its clients. From then on the service may
    // call that object on a forward channel (nested in a call waiting there), and the call is
    // credited to its writer like any other. Done before that object goes out, under mLock, so
    // that no thread sends an object before every forward channel reports (one socket option
    // per channel; it never waits on the peer).
    void reportForwardSenders() EXCLUDES(mLock);

    const uint64_t mToken;
    const bool mIsClient;
    const std::string mPath;     // client: the service socket
    const uid_t mServerUid = 0;  // client: who may answer on it (besides root)
    pid_t mPeerPid = 0;          // set before the session is shared
    // Client: the channel the session's hello went out on; set before the session is shared,
    // compared, never dereferenced (the channel lives in mChannels).
    const Channel* mFirstChannel = nullptr;

    // Guards the fields marked GUARDED_BY(mLock). Order: never held together with a channel's
    // write lock (no I/O under it: at most a socket option is set), so the two cannot deadlock.
    mutable FutexLock mLock;
    std::condition_variable_any mIdleChanged;
    // Threads waiting on mIdleChanged in acquireCallerChannel: a channel given back signals only
    // when there is one, so the common call touches no condition variable.
    size_t mIdleWaiters GUARDED_BY(mLock) = 0;
    bool mDead GUARDED_BY(mLock) = false;
    std::vector<std::shared_ptr<Channel>> mChannels GUARDED_BY(mLock);  // every channel
    std::vector<std::shared_ptr<Channel>> mIdle GUARDED_BY(mLock);      // idle caller channels
    std::vector<std::shared_ptr<Channel>> mCallers GUARDED_BY(mLock);   // every caller channel
    // Releases (kRelease headers) made while no caller channel was idle; sent by the next
    // thread that gives one back (releaseCallerChannel), dropped at death.
    std::vector<FrameHeader> mPendingReleases GUARDED_BY(mLock);
    size_t mCallerCount GUARDED_BY(mLock) = 0;    // including ones being opened
    size_t mJoinedForward GUARDED_BY(mLock) = 0;  // service side: joined by the client
    size_t mJoinedReverse GUARDED_BY(mLock) = 0;
    // Client: the hello's acknowledgement has not been read yet. Changed under mLock; read
    // without it by a reply's reader, which refuses every other frame on the first channel
    // until it has come (relaxed: that reader cleared it itself, or got the channel through
    // mLock from the thread that did). mAckChanged is signalled (all) when it comes, when the first
    // channel goes back to the idle pool while threads wait for the acknowledgement (mAckWaiters),
    // and at death.
    std::atomic<bool> mAckPending{false};
    size_t mAckWaiters GUARDED_BY(mLock) = 0;
    std::condition_variable_any mAckChanged;
    bool mForwardSendersReported GUARDED_BY(mLock) = false;  // client: see reportForwardSenders
    enum class Reverse { kNone, kOpening, kOpen };  // client side; kNone again after a failure
    Reverse mReverse GUARDED_BY(mLock) = Reverse::kNone;
    std::condition_variable_any mReverseChanged;  // mReverse left kOpening
    std::unordered_map<uint64_t, Export> mExports GUARDED_BY(mLock);
    // Service side: object 0, compared with a caller's held root, never dereferenced; null on
    // the client side. Set before the session is shared.
    const IBinder* const mRootObject = nullptr;
    // Service side: object 0 is in mExports and the session is alive. Cleared once, under mLock,
    // when the peer releases it or the session dies (id 0 is never given out again); read
    // without the lock by lookupExport.
    std::atomic<bool> mRootExported{false};
    std::unordered_map<IBinder*, uint64_t> mExportIds GUARDED_BY(mLock);
    uint64_t mNextExportId GUARDED_BY(mLock) = 1;
    std::unordered_map<uint64_t, Import> mImports GUARDED_BY(mLock);
    // Client side: keeps the session (and so its reverse channels) alive while the peer holds
    // references to objects of this process; cleared when mExports empties or at death.
    std::shared_ptr<Session> mSelfWhileExporting GUARDED_BY(mLock);
};

}  // namespace android::rpc
