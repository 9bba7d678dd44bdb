#pragma once

// One stream-socket connection between two processes: the seam below which the transport
// touches sockets. Frames go out in one sendmsg each and come in through a per-channel buffer
// that is parsed with the frame codec.
//
// Threading: any number of threads may write at once (mWriteLock keeps frames whole). Reading
// is owned: at any moment at most one thread reads a channel (the caller waiting for its reply,
// or the pool thread that took the channel's readiness event); the session protocol guarantees
// it, so the read state carries no lock.
//
// What a peer can make this cost: the receive buffer holds the bytes that have arrived (never
// what a header announces), so at most one frame in progress plus one read; the descriptors
// kept are exactly those that the frames declare (at most kMaxFrameFds for the frame in
// progress; a frame that comes with others is malformed and they are closed); a write to a peer
// that does not read fails after the write timeout, when one is set.
//
// Identity: once the socket has SO_PASSCRED, the kernel reports the sending process with every
// read (a read never mixes bytes of two writers). Each frame is credited to the process that
// wrote its bytes; a frame whose bytes come from two processes is malformed, as soon as the
// second one's first bytes are read. Before that (a connecting channel that asked for
// Senders::kAssumed), every frame is credited to peerPid().

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <utils/Errors.h>

#include "FrameCodec.h"
#include "FutexLock.h"

namespace android::rpc {

class Channel {
public:
    // Takes ownership of the connected socket `fd` and turns SO_PASSCRED on for it.
    explicit Channel(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Whether a connecting channel reports the writer of each frame from the start.
    enum class Senders {
        kReported,  // SO_PASSCRED before connecting: every byte the peer sends is attributed
        kAssumed,   // frames are credited to peerPid() until reportSenders()
    };
    // Connects to the listening socket at `path`. Null with *status set on failure
    // (NAME_NOT_FOUND when nothing listens there; WOULD_BLOCK when the listener's backlog stayed
    // full until `roomDeadline`). A lookup passes a deadline: it must not hang on a stopped or
    // saturated service, whose backlog fills with connections nobody accepts; the room is then
    // waited for in the kernel, woken as the listener accepts. Without one (null), a full backlog
    // is waited out however long it lasts, as a call waits for its reply: a stopped service keeps
    // the connecting thread.
    static std::unique_ptr<Channel> connectTo(
            const std::string& path, Senders senders, status_t* status,
            const std::chrono::steady_clock::time_point* roomDeadline = nullptr);

    int fd() const { return mFd; }
    // The peer as the kernel saw it when the connection was made (for log lines and checks of
    // who answers; calls are credited with frameSender()).
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }

    struct Sender {
        pid_t pid;
        uid_t uid;
        bool operator==(const Sender& other) const { return pid == other.pid && uid == other.uid; }
    };
    // The process that wrote the frame last returned by readFrame. Reader only.
    Sender frameSender() const { return mFrameSender; }

    // Turns SO_PASSCRED on: every read that begins after this returns names the process that
    // wrote its bytes, for bytes sent from then on (the kernel attaches the sender to what is
    // sent once either end asks) and for any whose writer's end asked already, as a service's
    // does. Any thread; the system call never waits on the peer. Idempotent.
    void reportSenders();

    // A write that makes no progress for `timeout` (in total, for one frame) fails with
    // DEAD_OBJECT and a log line. Set before the channel is shared.
    void setWriteTimeout(std::chrono::milliseconds timeout);

    // Sends one frame: the header, `data`, the object table and `fds` beside it. Partial writes
    // are finished; a broken connection gives DEAD_OBJECT.
    [[nodiscard]] status_t writeFrame(const FrameHeader& header, const void* data,
                                      const WireObject* objects, const int* fds)
            EXCLUDES(mWriteLock);

    // Sends a frame of `header` and `size` bytes of `data` alone: no objects, no descriptors.
    // The header's size fields are set here (the rest is sent as given).
    [[nodiscard]] status_t writeBytesFrame(const FrameHeader& header, const void* data, size_t size)
            EXCLUDES(mWriteLock);

    enum class ReadResult { kFrame, kWouldBlock, kClosed, kMalformed };
    // Bounds a blocking read while a frame arrives in pieces. The receive timeout counts only
    // quiet time, so without a bound a peer that sends a byte now and then keeps a blocking
    // read (and its thread) in for as long as it likes. Looked at only after a read that
    // brought bytes but no whole frame: a frame that arrives whole in one read reads no clock.
    struct ReadBound {
        // The read gives up once this has passed...
        std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max();
        // ... or once a frame has been arriving for this long in one readFrame.
        std::chrono::steady_clock::duration partial = std::chrono::steady_clock::duration::max();
    };
    // Returns the next frame in *frame (valid until the next readFrame). `blocking` false reads
    // only what has arrived. kWouldBlock: nothing whole arrived within the receive timeout or
    // `bound` (null: none), which may leave part of a frame buffered; kClosed: end of stream or
    // a socket error; kMalformed: *why says what was wrong (the channel is then unusable).
    // Reader only.
    [[nodiscard]] ReadResult readFrame(bool blocking, FrameView* frame, const char** why,
                                       const ReadBound* bound = nullptr);
    // True when a whole frame is already buffered (no system call needed). Reader only.
    bool hasBufferedFrame() const;
    // True when part of a frame has arrived and the rest has not. Reader only.
    bool hasPartialFrame() const { return mEnd != mStart; }
    // Frames read so far. Reader only.
    uint64_t framesRead() const { return mFramesRead; }
    // Bytes the receive buffer holds now (allocated). Reader only.
    size_t bufferCapacity() const { return mBuffer.size(); }
    // Moves the descriptors of the frame just read into *fds (the caller owns them). Reader
    // only; returns false when the frame did not carry `count`. Descriptors not taken are
    // closed by the next readFrame.
    [[nodiscard]] bool takeFds(size_t count, std::vector<int>* fds);

    // Blocking reads give kWouldBlock after `ms` milliseconds without data (0: wait forever).
    void setReceiveTimeout(int ms);

    // Ends both directions: every reader of this socket in this process wakes with kClosed and
    // the peer sees the end of the stream.
    void shutdown();

private:
    // For a socket whose SO_PASSCRED connectTo has set as asked.
    struct AsConnected {};
    Channel(int fd, AsConnected);

    // A descriptor that came with the bytes of the buffer that end at `tag`.
    struct PendingFd {
        int fd;
        size_t tag;
    };

    // Sends `size` (> 0) bytes whole, under mWriteLock.
    [[nodiscard]] status_t sendAll(const uint8_t* bytes, size_t size) EXCLUDES(mWriteLock);
    // The rest of sendAll after its first send returned `n`; out of line.
    [[nodiscard]] __attribute__((noinline)) status_t finishSend(const uint8_t* bytes, size_t size,
                                                                ssize_t n) REQUIRES(mWriteLock);
    [[nodiscard]] bool waitedTooLong(std::chrono::steady_clock::time_point* deadline);
    // After a read that left a frame unfinished: true once `bound` has passed. *since is when
    // this readFrame first left one so (set here on the first call).
    [[nodiscard]] static bool outOfTime(const ReadBound& bound,
                                        std::chrono::steady_clock::time_point* since);
    ReadResult fill(bool blocking, const char** why);
    // Credits the bytes of a read that came from `sender` (`reported`: named by the kernel).
    // False when they continue a frame another process began.
    [[nodiscard]] bool creditRead(bool partial, Sender sender, bool reported);
    // The descriptors received for the frame in progress: those that came no later than its
    // last byte (all of them while its header is incomplete).
    size_t fdsOfFrameInProgress() const;
    void compact();
    void append(size_t at, const uint8_t* bytes, size_t size);
    // True when the control data named the sender.
    bool keepControl(struct msghdr* msg, Sender* sender);
    // Closes the pending descriptors from index `first` on and forgets them.
    void dropFdsFrom(size_t first);
    const char* claimFds(const FrameView& frame);
    void closeFrameFds();

    const int mFd;
    pid_t mPeerPid = 0;
    uid_t mPeerUid = 0;
    std::chrono::milliseconds mWriteTimeout{0};

    // Held for the whole of one frame's sends, so frames from different threads never
    // interleave; it may be held across a send that blocks (up to the write timeout). Order:
    // taken with no session lock held, and nothing is locked under it.
    FutexLock mWriteLock;

    // Reader-owned state: bytes [mStart, mEnd) of mBuffer are received but not yet consumed,
    // all written by mBufferSender (a read is made only while the buffer holds part of one frame
    // at most, and bytes of another writer that would continue it are refused as they arrive);
    // mFds are descriptors received with them; mFrameFds belong to the frame last read until
    // takeFds.
    std::vector<uint8_t> mBuffer;
    size_t mStart = 0;
    size_t mEnd = 0;
    // The writer of the buffered bytes; mBufferReported when the kernel named it. Bytes read
    // before the channel reported senders take the writer of the reported bytes that follow
    // them: they can only be the end of what the peer sent before it had anything to call (see
    // reportSenders' callers), so crediting them so hides no second writer of a call.
    Sender mBufferSender = {0, 0};
    bool mBufferReported = false;
    std::vector<PendingFd> mFds;
    std::vector<int> mFrameFds;
    Sender mFrameSender = {0, 0};
    uint64_t mFramesRead = 0;
};

}  // namespace android::rpc
