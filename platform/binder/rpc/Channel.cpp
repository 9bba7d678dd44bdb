#define LOG_TAG "binder-channel"

#include "Channel.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <log/log.h>

namespace android::rpc {

namespace {

constexpr size_t kInitialBuffer = 16 * 1024;
// A buffer grown for a large frame shrinks back once it is empty again.
constexpr size_t kKeepBuffer = 256 * 1024;
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int) * kMaxFrameFds);

void closeAll(std::vector<int>* fds) {
    for (int fd : *fds) close(fd);
    fds->clear();
}

}  // namespace

Channel::Channel(int fd) : mFd(fd) {
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(mFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        mPeerPid = cred.pid;
        mPeerUid = cred.uid;
    }
    mBuffer.resize(kInitialBuffer);
}

Channel::~Channel() {
    closeAll(&mFds);
    close(mFd);
}

std::unique_ptr<Channel> Channel::connectTo(const std::string& path, status_t* status) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *status = BAD_VALUE;
        return nullptr;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *status = -errno;
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int error = errno;
        close(fd);
        *status = (error == ENOENT || error == ECONNREFUSED) ? NAME_NOT_FOUND : -error;
        return nullptr;
    }
    *status = OK;
    return std::make_unique<Channel>(fd);
}

// Frames up to this size without descriptors are copied into one buffer and sent with send(),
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
    Mutex::Autolock lock(mWriteLock);
    while (left > 0) {
        ssize_t n = sendmsg(mFd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return DEAD_OBJECT;
        }
        left -= static_cast<size_t>(n);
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

status_t Channel::sendAll(const uint8_t* bytes, size_t size) {
    Mutex::Autolock lock(mWriteLock);
    while (size > 0) {
        ssize_t n = send(mFd, bytes, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return DEAD_OBJECT;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return OK;
}

bool Channel::hasBufferedFrame() const {
    FrameView frame;
    const char* why = nullptr;
    return decodeFrame(mBuffer.data() + mStart, mEnd - mStart, &frame, &why) !=
           DecodeResult::kNeedMore;
}

Channel::ReadResult Channel::readFrame(bool blocking, FrameView* frame, const char** why) {
    for (;;) {
        switch (decodeFrame(mBuffer.data() + mStart, mEnd - mStart, frame, why)) {
            case DecodeResult::kComplete:
                mStart += frame->header.frameSize;
                return ReadResult::kFrame;
            case DecodeResult::kMalformed:
                return ReadResult::kMalformed;
            case DecodeResult::kNeedMore:
                break;
        }
        size_t needed = mEnd - mStart >= sizeof(FrameHeader) ? frame->header.frameSize
                                                             : sizeof(FrameHeader);
        compact(needed);
        ReadResult result = fill(blocking, why);
        if (result != ReadResult::kFrame) return result;
    }
}

void Channel::compact(size_t needed) {
    if (mStart == mEnd) {
        mStart = mEnd = 0;
        if (mBuffer.size() > kKeepBuffer && needed <= kInitialBuffer) {
            mBuffer.resize(kInitialBuffer);
            mBuffer.shrink_to_fit();
        }
    }
    if (mBuffer.size() - mStart >= needed) return;
    memmove(mBuffer.data(), mBuffer.data() + mStart, mEnd - mStart);
    mEnd -= mStart;
    mStart = 0;
    if (mBuffer.size() < needed) mBuffer.resize(needed);
}

// Reads once into the free end of the buffer. kFrame here means "got bytes".
Channel::ReadResult Channel::fill(bool blocking, const char** why) {
    struct iovec iov = {mBuffer.data() + mEnd, mBuffer.size() - mEnd};
    alignas(struct cmsghdr) char control[kControlSize];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(mFd, &msg, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kWouldBlock;
    keepFds(&msg);
    if (n < 0) return ReadResult::kClosed;
    if (msg.msg_flags & MSG_CTRUNC) {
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
    mEnd += static_cast<size_t>(n);
    return ReadResult::kFrame;
}

void Channel::keepFds(struct msghdr* msg) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const uint8_t* p = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, p + i * sizeof(int), sizeof fd);
            mFds.push_back(fd);
        }
    }
}

bool Channel::takeFds(size_t count, std::vector<int>* fds) {
    if (mFds.size() < count) return false;
    fds->insert(fds->end(), mFds.begin(), mFds.begin() + static_cast<ptrdiff_t>(count));
    mFds.erase(mFds.begin(), mFds.begin() + static_cast<ptrdiff_t>(count));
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
