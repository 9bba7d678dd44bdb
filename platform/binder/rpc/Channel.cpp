#define LOG_TAG "binder-channel"

#include "Channel.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <log/log.h>

#include "Runtime.h"

namespace android::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// An empty receive buffer larger than this is given back.
constexpr size_t kKeepBuffer = 64 * 1024;
// Room on the reading thread's stack for bytes beyond the buffer's free space: a read takes
// what has arrived without first growing the buffer to what a header announces.
constexpr size_t kReadOverflow = 16 * 1024;
constexpr size_t kControlSize =
        CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * kMaxFrameFds);

// The socket calls of every frame, made as plain system calls: the C library's send and recvmsg
// are thread cancellation points and switch the thread's cancellation type around each call,
// work that runs twice per call on each side. No thread of the runtime is ever cancelled. Under
// ThreadSanitizer the library's calls stay: its interceptors of them are what tell it that a
// frame's sender happened before its reader.
#if defined(__SANITIZE_THREAD__)
#define VOLUME_RPC_LIBC_SOCKET_CALLS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOLUME_RPC_LIBC_SOCKET_CALLS 1
#endif
#endif

#ifdef VOLUME_RPC_LIBC_SOCKET_CALLS
ssize_t sendBytes(int fd, const void* bytes, size_t size, int flags) {
    return send(fd, bytes, size, flags);
}
ssize_t sendMessage(int fd, const struct msghdr* msg, int flags) {
    return sendmsg(fd, msg, flags);
}
ssize_t receiveMessage(int fd, struct msghdr* msg, int flags) {
    return recvmsg(fd, msg, flags);
}
#else
ssize_t sendBytes(int fd, const void* bytes, size_t size, int flags) {
    return syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}
ssize_t sendMessage(int fd, const struct msghdr* msg, int flags) {
    return syscall(SYS_sendmsg, fd, msg, flags);
}
ssize_t receiveMessage(int fd, struct msghdr* msg, int flags) {
    return syscall(SYS_recvmsg, fd, msg, flags);
}
#endif

void enableCredentials(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
}

}  // namespace

Channel::Channel(int fd) : Channel(fd, AsConnected{}) {
    enableCredentials(mFd);
}

Channel::Channel(int fd, AsConnected) : mFd(fd) {
    Runtime::registerDescriptor(mFd);
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(mFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        mPeerPid = cred.pid;
        mPeerUid = cred.uid;
    }
    mFrameSender = {mPeerPid, mPeerUid};
    mBufferSender = mFrameSender;
}

Channel::~Channel() {
    closeFrameFds();
    for (const PendingFd& pending : mFds) close(pending.fd);
    Runtime::unregisterDescriptor(mFd);
    close(mFd);
}

void Channel::reportSenders() {
    enableCredentials(mFd);
}

namespace {

// Connects the blocking socket `fd` once the listener at `addr` has room in its backlog, waiting
// in the kernel (a connect that blocks sleeps until the listener accepts, for at most the send
// timeout) until `deadline`. Returns 0 or the errno; EAGAIN when the deadline passed.
int connectWhenRoom(int fd, const struct sockaddr_un& addr, Clock::time_point deadline) {
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return EAGAIN;
        // Never 0, which would mean no timeout at all.
        const long micros = std::max<long>(1, static_cast<long>(left.count()));
        struct timeval tv = {micros / 1000000, micros % 1000000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0) {
            struct timeval none = {0, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) return errno;
    }
}

}  // namespace

std::unique_ptr<Channel> Channel::connectTo(const std::string& path, Senders senders,
                                            status_t* status,
                                            const Clock::time_point* roomDeadline) {
    Runtime::checkNotForkedChild();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *status = BAD_VALUE;
        return nullptr;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Under a deadline the first connect does not block: a Unix listener with room connects at
    // once, one with a full backlog gives EAGAIN at once. The channel itself blocks (its reads
    // and writes rely on it), which costs one fcntl on the way.
    int fd = socket(AF_UNIX,
                    SOCK_STREAM | SOCK_CLOEXEC | (roomDeadline != nullptr ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        *status = -errno;
        return nullptr;
    }
    // Before connecting, so that every byte the peer sends carries its credentials.
    if (senders == Senders::kReported) enableCredentials(fd);
    int error = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) error = errno;
    if (roomDeadline != nullptr && (error == 0 || error == EAGAIN)) {
        if (fcntl(fd, F_SETFL, 0) != 0) error = errno;
        if (error == EAGAIN) error = connectWhenRoom(fd, addr, *roomDeadline);
    }
    if (error != 0) {
        close(fd);
        *status = (error == ENOENT || error == ECONNREFUSED) ? NAME_NOT_FOUND
                  : error == EAGAIN                          ? WOULD_BLOCK
                                                             : -error;
        return nullptr;
    }
    *status = OK;
    return std::unique_ptr<Channel>(new Channel(fd, AsConnected{}));
}

void Channel::setWriteTimeout(std::chrono::milliseconds timeout) {
    mWriteTimeout = timeout;
    // Each blocked send wakes after a quarter of the timeout, so the whole write ends within
    // about 1.25 times it.
    const long micros = std::max<long>(1000, static_cast<long>(timeout.count()) * 250);
    struct timeval tv = {micros / 1000000, micros % 1000000};
    setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// After a send that could not finish: true when the frame's write has taken too long. The
// deadline starts at the first incomplete send, so a write that completes at once reads no clock.
bool Channel::waitedTooLong(Clock::time_point* deadline) {
    if (mWriteTimeout.count() == 0) return false;
    const Clock::time_point now = Clock::now();
    if (*deadline == Clock::time_point()) {
        *deadline = now + mWriteTimeout;
        return false;
    }
    if (now < *deadline) return false;
    ALOGE("dropping connection with pid %d: it has not read for %lld ms", mPeerPid,
          static_cast<long long>(mWriteTimeout.count()));
    return true;
}

inline status_t Channel::sendAll(const uint8_t* bytes, size_t size) {
    FutexLock::Autolock lock(mWriteLock);
    const ssize_t n = sendBytes(mFd, bytes, size, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return OK;  // the common send: all of it at once
    return finishSend(bytes, size, n);
}

// Frames up to this size without descriptors are copied into one buffer and sent with sendto,
// the cheapest system call for the common small call.
constexpr size_t kSmallFrame = 4096;

status_t Channel::writeFrame(const FrameHeader& header, const void* data, const WireObject* objects,
                             const int* fds) {
    if (header.fdCount == 0 && header.frameSize <= kSmallFrame) {
        alignas(8) uint8_t frame[kSmallFrame];
        memcpy(frame, &header, sizeof header);
        if (header.dataSize > 0) memcpy(frame + sizeof header, data, header.dataSize);
        if (header.objectCount > 0) {
            memcpy(frame + sizeof header + header.dataSize, objects,
                   header.objectCount * sizeof(WireObject));
        }
        return sendAll(frame, header.frameSize);
    }
    struct iovec iov[3];
    iov[0] = {const_cast<FrameHeader*>(&header), sizeof header};
    iov[1] = {const_cast<void*>(data), header.dataSize};
    iov[2] = {const_cast<WireObject*>(objects), header.objectCount * sizeof(WireObject)};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = header.objectCount > 0 ? 3 : header.dataSize > 0 ? 2 : 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
    if (header.fdCount > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * header.fdCount);
        struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * header.fdCount);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * header.fdCount);
    }
    size_t left = header.frameSize;
    Clock::time_point deadline;
    FutexLock::Autolock lock(mWriteLock);
    while (left > 0) {
        ssize_t n = sendMessage(mFd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !waitedTooLong(&deadline)) continue;
            return DEAD_OBJECT;
        }
        left -= static_cast<size_t>(n);
        if (left > 0 && waitedTooLong(&deadline)) return DEAD_OBJECT;
        msg.msg_control = nullptr;  // the descriptors went with the first bytes
        msg.msg_controllen = 0;
        for (size_t done = static_cast<size_t>(n); done > 0 && msg.msg_iovlen > 0;) {
            size_t step = done < msg.msg_iov->iov_len ? done : msg.msg_iov->iov_len;
            msg.msg_iov->iov_base = static_cast<uint8_t*>(msg.msg_iov->iov_base) + step;
            msg.msg_iov->iov_len -= step;
            done -= step;
            if (msg.msg_iov->iov_len == 0) ++msg.msg_iov, --msg.msg_iovlen;
        }
    }
    return OK;
}

status_t Channel::writeBytesFrame(const FrameHeader& header, const void* data, size_t size) {
    FrameHeader sized = header;
    sized.frameSize = static_cast<uint32_t>(frameSize(size, 0));
    sized.dataSize = static_cast<uint32_t>(size);
    sized.objectCount = 0;
    sized.fdCount = 0;
    if (sized.frameSize > kSmallFrame) return writeFrame(sized, data, nullptr, nullptr);
    alignas(8) uint8_t frame[kSmallFrame];
    memcpy(frame, &sized, sizeof sized);
    if (size > 0) memcpy(frame + sizeof sized, data, size);
    return sendAll(frame, sized.frameSize);
}

// The rest of a send whose first call returned `n` (an error in errno, or part of the bytes).
status_t Channel::finishSend(const uint8_t* bytes, size_t size, ssize_t n) {
    Clock::time_point deadline;
    for (;;) {
        if (n < 0) {
            if (errno != EINTR &&
                !((errno == EAGAIN || errno == EWOULDBLOCK) && !waitedTooLong(&deadline))) {
                return DEAD_OBJECT;
            }
        } else {
            bytes += n;
            size -= static_cast<size_t>(n);
            if (size == 0) return OK;
            if (waitedTooLong(&deadline)) return DEAD_OBJECT;
        }
        n = sendBytes(mFd, bytes, size, MSG_NOSIGNAL);
    }
}

bool Channel::hasBufferedFrame() const {
    FrameView frame;
    const char* why = nullptr;
    return decodeFrame(mBuffer.data() + mStart, mEnd - mStart, &frame, &why) !=
           DecodeResult::kNeedMore;
}

// Moves what is left to the front of the buffer, and gives back a large empty buffer.
inline void Channel::compact() {
    if (mStart == mEnd) {
        mStart = mEnd = 0;
        if (mBuffer.size() > kKeepBuffer) {
            mBuffer.clear();
            mBuffer.shrink_to_fit();
        }
        return;
    }
    if (mStart == 0) return;
    memmove(mBuffer.data(), mBuffer.data() + mStart, mEnd - mStart);
    for (PendingFd& pending : mFds) pending.tag -= mStart;
    mEnd -= mStart;
    mStart = 0;
}

bool Channel::outOfTime(const ReadBound& bound, Clock::time_point* since) {
    const Clock::time_point now = Clock::now();
    if (*since == Clock::time_point()) *since = now;
    return now >= bound.deadline || now - *since >= bound.partial;
}

Channel::ReadResult Channel::readFrame(bool blocking, FrameView* frame, const char** why,
                                       const ReadBound* bound) {
    if (!mFrameFds.empty()) closeFrameFds();
    Clock::time_point partialSince;  // read only once a read here has left a frame unfinished
    for (bool filled = false;; filled = true) {
        // Fewer bytes than a header cannot be a frame (decodeFrame would say kNeedMore).
        if (mEnd - mStart >= sizeof(FrameHeader)) {
            switch (decodeFrame(mBuffer.data() + mStart, mEnd - mStart, frame, why)) {
                case DecodeResult::kComplete:
                    // Every buffered byte came from one writer.
                    mFrameSender = mBufferSender;
                    if ((!mFds.empty() || frame->header.fdCount != 0) &&
                        (*why = claimFds(*frame)) != nullptr) {
                        return ReadResult::kMalformed;
                    }
                    mStart += frame->header.frameSize;
                    ++mFramesRead;
                    return ReadResult::kFrame;
                case DecodeResult::kMalformed:
                    return ReadResult::kMalformed;
                case DecodeResult::kNeedMore:
                    break;
            }
        }
        if (filled && bound != nullptr && outOfTime(*bound, &partialSince)) {
            return ReadResult::kWouldBlock;
        }
        compact();
        ReadResult result = fill(blocking, why);
        if (result != ReadResult::kFrame) return result;
    }
}

// Gives the frame at mStart the descriptors that came with its bytes, when some came or it
// declares some. Null when that is sound, else why not.
const char* Channel::claimFds(const FrameView& frame) {
    const size_t end = mStart + frame.header.frameSize;
    size_t count = 0;
    while (count < mFds.size() && mFds[count].tag <= end) ++count;
    if (count != frame.header.fdCount) {
        return count > frame.header.fdCount ? "descriptors the frame does not declare"
                                            : "descriptors missing";
    }
    for (size_t i = 0; i < count; ++i) mFrameFds.push_back(mFds[i].fd);
    mFds.erase(mFds.begin(), mFds.begin() + static_cast<ptrdiff_t>(count));
    return nullptr;
}

size_t Channel::fdsOfFrameInProgress() const {
    size_t end = mEnd;
    if (mEnd - mStart >= sizeof(FrameHeader)) {
        FrameHeader header;
        memcpy(&header, mBuffer.data() + mStart, sizeof header);
        end = std::min(end, mStart + header.frameSize);
    }
    size_t count = 0;
    while (count < mFds.size() && mFds[count].tag <= end) ++count;
    return count;
}

void Channel::closeFrameFds() {
    for (int fd : mFrameFds) close(fd);
    mFrameFds.clear();
}

void Channel::append(size_t at, const uint8_t* bytes, size_t size) {
    if (mBuffer.size() < at + size) mBuffer.resize(at + size);
    memcpy(mBuffer.data() + at, bytes, size);
}

namespace {

// The common read's control data: the sender's credentials alone, in a message that fills the
// control length exactly. Takes them and returns true then; false for anything else, which
// keepControl reads.
inline bool takeCredentialsAlone(const struct msghdr& msg, Channel::Sender* sender) {
    const struct cmsghdr* const first = CMSG_FIRSTHDR(&msg);
    if (first == nullptr || msg.msg_controllen != CMSG_SPACE(sizeof(struct ucred)) ||
        first->cmsg_len != CMSG_LEN(sizeof(struct ucred)) || first->cmsg_level != SOL_SOCKET ||
        first->cmsg_type != SCM_CREDENTIALS) {
        return false;
    }
    struct ucred cred;
    memcpy(&cred, CMSG_DATA(first), sizeof cred);
    *sender = {cred.pid, cred.uid};
    return true;
}

}  // namespace

// Reads once into the free end of the buffer, and beyond it into a scratch area whose bytes are
// then appended. kFrame here means "got bytes".
inline Channel::ReadResult Channel::fill(bool blocking, const char** why) {
    uint8_t overflow[kReadOverflow];
    const size_t room = mBuffer.size() - mEnd;
    struct iovec iov[2] = {{mBuffer.data() + mEnd, room}, {overflow, sizeof overflow}};
    alignas(struct cmsghdr) char control[kControlSize];
    struct msghdr msg = {};
    msg.msg_iov = room > 0 ? iov : iov + 1;
    msg.msg_iovlen = room > 0 ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = receiveMessage(mFd, &msg, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    // A failed read (a reset by a peer that died, say) fills in nothing, not even the control
    // length: the control buffer is left as it was and must not be looked at.
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::kWouldBlock
                                                       : ReadResult::kClosed;
    }
    Sender sender = {mPeerPid, mPeerUid};
    const size_t fdsBefore = mFds.size();
    // No control data at all: a channel that does not report senders yet.
    const bool reported = takeCredentialsAlone(msg, &sender) ||
                          (msg.msg_controllen != 0 && keepControl(&msg, &sender));
    if (msg.msg_flags & MSG_CTRUNC) {
        // The kernel closed what did not fit; what did is of no frame: closed now, not kept
        // until the channel goes.
        dropFdsFrom(fdsBefore);
        *why = "too many descriptors";
        return ReadResult::kMalformed;
    }
    if (n == 0) {
        if (mEnd != mStart) {
            *why = "truncated frame";
            return ReadResult::kMalformed;
        }
        return ReadResult::kClosed;
    }
    if (!creditRead(mEnd != mStart, sender, reported)) {
        *why = "frame written by two processes";
        return ReadResult::kMalformed;
    }
    const size_t got = static_cast<size_t>(n);
    if (got > room) append(mEnd + room, overflow, got - room);
    mEnd += got;
    for (size_t i = fdsBefore; i < mFds.size(); ++i) mFds[i].tag = mEnd;
    // One read brings the descriptors of one message at most (the kernel ends a read after
    // them, and more than kMaxFrameFds would not fit the control buffer), so those waiting
    // may be the frame in progress's and, when this read ended it, the next frame's.
    if (mFds.size() > kMaxFrameFds && fdsOfFrameInProgress() > kMaxFrameFds) {
        *why = "too many descriptors";
        return ReadResult::kMalformed;
    }
    return ReadResult::kFrame;
}

// A read is made only when the buffer holds no whole frame: bytes already buffered
// (`partial`) are the start of the frame this read continues.
inline bool Channel::creditRead(bool partial, Sender sender, bool reported) {
    if (!partial) {
        mBufferSender = sender;
        mBufferReported = reported;
        return true;
    }
    if (!reported) return true;
    if (mBufferReported && !(mBufferSender == sender)) return false;
    mBufferSender = sender;
    mBufferReported = true;
    return true;
}

// Takes the credentials and descriptors of a successful read's control data. Each message is
// read only within the control length the kernel reported.
bool Channel::keepControl(struct msghdr* msg, Sender* sender) {
    bool named = false;
    const uint8_t* const end = static_cast<const uint8_t*>(msg->msg_control) + msg->msg_controllen;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_len < CMSG_LEN(0) ||
            c->cmsg_len > static_cast<size_t>(end - reinterpret_cast<const uint8_t*>(c))) {
            break;
        }
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *sender = {cred.pid, cred.uid};
            named = true;
            continue;
        }
        if (c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const uint8_t* p = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, p + i * sizeof(int), sizeof fd);
            mFds.push_back({fd, 0});
        }
    }
    return named;
}

void Channel::dropFdsFrom(size_t first) {
    for (size_t i = first; i < mFds.size(); ++i) close(mFds[i].fd);
    mFds.resize(first);
}

bool Channel::takeFds(size_t count, std::vector<int>* fds) {
    if (mFrameFds.size() < count) return false;
    fds->insert(fds->end(), mFrameFds.begin(), mFrameFds.begin() + static_cast<ptrdiff_t>(count));
    mFrameFds.erase(mFrameFds.begin(), mFrameFds.begin() + static_cast<ptrdiff_t>(count));
    return true;
}

void Channel::setReceiveTimeout(int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Channel::shutdown() {
    ::shutdown(mFd, SHUT_RDWR);
}

}  // namespace android::rpc
