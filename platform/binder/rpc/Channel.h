#pragma once

// One stream-socket connection between two processes: the seam below which the transport
// touches sockets. Frames go out in one sendmsg each and come in through a per-channel buffer
// that is parsed with the frame codec.
//
// Threading: any number of threads may write at once (mWriteLock keeps frames whole). Reading
// is owned: at any moment at most one thread reads a channel (the caller waiting for its reply,
// or the pool thread that took the channel's readiness event); the session protocol guarantees
// it, so the read state carries no lock.

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <utils/Errors.h>
#include <utils/Mutex.h>

#include "FrameCodec.h"

namespace android::rpc {

class Channel {
public:
    // Takes ownership of the connected socket `fd`.
    explicit Channel(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects to the listening socket at `path`. Null with *status set on failure
    // (NAME_NOT_FOUND when nothing listens there).
    static std::unique_ptr<Channel> connectTo(const std::string& path, status_t* status);

    int fd() const { return mFd; }
    // The peer as the kernel saw it when the connection was made.
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }

    // Sends one frame: the header, `data`, the object table and `fds` beside it. Partial writes
    // are finished; a broken connection gives DEAD_OBJECT.
    [[nodiscard]] status_t writeFrame(const FrameHeader& header, const void* data,
                                      const WireObject* objects, const int* fds)
            EXCLUDES(mWriteLock);

    enum class ReadResult { kFrame, kWouldBlock, kClosed, kMalformed };
    // Returns the next frame in *frame (valid until the next readFrame). `blocking` false reads
    // only what has arrived. kClosed: end of stream or a socket error; kMalformed: *why says
    // what was wrong (the channel is then unusable). Reader only.
    [[nodiscard]] ReadResult readFrame(bool blocking, FrameView* frame, const char** why);
    // True when a whole frame is already buffered (no system call needed). Reader only.
    bool hasBufferedFrame() const;
    // Moves the descriptors of the frame just read into *fds (the caller owns them). Reader
    // only; returns false when fewer arrived than the frame names.
    [[nodiscard]] bool takeFds(size_t count, std::vector<int>* fds);

    // Blocking reads give kWouldBlock after `ms` milliseconds without data (0: wait forever).
    void setReceiveTimeout(int ms);

    // Ends both directions: every reader of this socket in this process wakes with kClosed and
    // the peer sees the end of the stream.
    void shutdown();

private:
    [[nodiscard]] status_t sendAll(const uint8_t* bytes, size_t size) EXCLUDES(mWriteLock);
    ReadResult fill(bool blocking, const char** why);
    void compact(size_t needed);
    void keepFds(struct msghdr* msg);

    const int mFd;
    pid_t mPeerPid = 0;
    uid_t mPeerUid = 0;

    Mutex mWriteLock;

    // Reader-owned state: bytes [mStart, mEnd) of mBuffer are received but not yet consumed;
    // mFds are descriptors received and not yet taken by a frame.
    std::vector<uint8_t> mBuffer;
    size_t mStart = 0;
    size_t mEnd = 0;
    std::vector<int> mFds;
};

}  // namespace android::rpc
