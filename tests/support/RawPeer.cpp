/*
 * Gives tests one end of a Unix socket connection that they drive frame by frame or byte by byte.
 * A client conversation starts with connectRaw() and sayHello(); callFrame() then builds requests
 * and readFrame() takes the answers. Reads wait against a deadline fixed at the start, so a silent
 * peer leads to a failed result and not to a hang. The functions at the end measure a process's
 * descriptors, threads, memory and processor time from /proc.
 */
#include "RawPeer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace volume::test {

using namespace android::rpc;

int connectRaw(const std::string& path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator. On Linux the path must fit in 107 characters.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listenRaw(const std::string& path, int backlog) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // bind() fails when something already exists at the path, so a leftover socket file has to be
    // removed beforehand.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return here instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Blocks until the child has sent everything, so the peer must be reading if the bytes exceed what
// the socket buffers. The child has already been reaped when its pid is returned: the pid is good
// for comparing, not for signalling or waiting.
pid_t sendAllFromChild(int fd, const void* bytes, size_t size) {
    const pid_t child = fork();
    if (child == 0) _exit(sendAll(fd, bytes, size) ? 0 : 1);
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return child;
}

bool sayHello(int fd, uint64_t token, ChannelRole role) {
    FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
    hello.code = static_cast<uint32_t>(role);
    hello.target = token;
    if (!sendAll(fd, &hello, sizeof hello)) return false;
    // No answer is read for this role, so true means only that the hello was sent.
    if (role == ChannelRole::kJoinForward) return true;
    FrameHeader ack;
    std::vector<uint8_t> body;
    return readFrame(fd, &ack, &body) && ack.type == static_cast<uint16_t>(FrameType::kHelloAck);
}

bool sendWithFds(int fd, const std::vector<uint8_t>& bytes, int fdCount) {
    std::vector<int> fds;
    for (int i = 0; i < fdCount; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fdCount > 0 ? fdCount : 1)), 0);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fdCount > 0) {
        msg.msg_control = control.data();
        // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: three descriptors on
        // a 64-bit system take 32 bytes of space with a length of 28.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fdCount);
    }
    // One call has to take all the bytes; a partial send counts as a failure.
    bool sent = sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    // The queued message holds its own references to the open files, so these copies can be closed
    // before the peer receives them.
    for (int f : fds) close(f);
    return sent;
}

std::vector<uint8_t> callFrame(uint32_t code, const std::vector<uint8_t>& data) {
    FrameHeader header = makeHeader(FrameType::kTransact, data.size(), 0, 0);
    header.code = code;
    std::vector<uint8_t> out(sizeof header + data.size());
    memcpy(out.data(), &header, sizeof header);
    // An empty vector's data() may be null, which memcpy() does not accept even for zero bytes.
    if (!data.empty()) memcpy(out.data() + sizeof header, data.data(), data.size());
    return out;
}

namespace {

// Polls `fd` for `events` until one is reported or `deadline` passes; the reported events, or 0.
// A signal (a fuzzer's timer, say) does not end the wait.
short pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each pass, so repeated signals cannot stretch the wait. The cast
        // rounds down: with 0.9 ms left the deadline counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        struct pollfd pfd = {fd, events, 0};
        const int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n == 1) return pfd.revents;
        if (n < 0 && errno != EINTR) return 0;
    }
}

bool readFully(int fd, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // A hang-up also ends the poll and leads to read(), so bytes sent before the peer closed
        // are still collected; end of file before `size` bytes is a failure.
        if (pollUntil(fd, POLLIN, deadline) == 0) return false;
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Skips "." and ".." along with other names that start with a dot. A directory that cannot be
// opened counts as 0.
size_t countEntries(const std::string& dir) {
    size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(d);
    }
    return count;
}

}  // namespace

bool readFrame(int fd, FrameHeader* header, std::vector<uint8_t>* body,
               std::chrono::milliseconds timeout) {
    // One deadline covers header and body together, so a slow header leaves less time for the
    // body.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!readFully(fd, header, sizeof *header, deadline)) return false;
    // Checked before the subtraction below, which would wrap round for a size smaller than the
    // header. The upper bound of 64 MiB limits what a bad header can make resize() allocate.
    if (header->frameSize < sizeof *header || header->frameSize > (64u << 20)) return false;
    body->resize(header->frameSize - sizeof *header);
    return body->empty() || readFully(fd, body->data(), body->size(), deadline);
}

// A frame of another type is consumed as well, so a second call looks at the frame after it.
bool readFrameOfType(int fd, FrameType type, FrameHeader* header, std::vector<uint8_t>* body) {
    return readFrame(fd, header, body) && header->type == static_cast<uint16_t>(type);
}

bool droppedByPeer(int fd, std::chrono::milliseconds timeout) {
    // POLLRDHUP is reported even while unread data is waiting, so the socket need not be drained
    // first. poll() adds POLLHUP and POLLERR without being asked.
    const short revents = pollUntil(fd, POLLRDHUP, std::chrono::steady_clock::now() + timeout);
    return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends each open connection one byte per round, starting at index `from`, and forgets connections
// as the peer drops them. Stops when none is left, the bytes run out or `bound` has passed, and
// returns how many were still open.
size_t dribbleUntilDropped(const std::vector<int>& fds, const std::vector<uint8_t>& bytes,
                           size_t from, std::chrono::microseconds gap,
                           std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // The nanosecond field must stay below one billion, so `gap` has to be under a second; 250
    // microseconds become 250000.
    const struct timespec wait = {0, static_cast<long>(gap.count()) * 1000};
    std::vector<int> open = fds;
    for (size_t at = from; !open.empty() && at < bytes.size(); ++at) {
        if (std::chrono::steady_clock::now() >= end) break;
        std::vector<struct pollfd> polled;
        for (int fd : open) {
            // A failed write is a connection shut down as well.
            const bool sent = send(fd, &bytes[at], 1, MSG_NOSIGNAL) == 1;
            polled.push_back({fd, POLLRDHUP, static_cast<short>(sent ? 0 : POLLERR)});
        }
        std::vector<short> failed;
        // ppoll() overwrites revents, so the send failures are copied out first and merged back in
        // afterwards.
        for (const struct pollfd& p : polled) failed.push_back(p.revents);
        // Serves as the pause between bytes too; a dropped connection ends it early.
        if (ppoll(polled.data(), polled.size(), &wait, nullptr) < 0 && errno != EINTR) break;
        open.clear();
        for (size_t i = 0; i < polled.size(); ++i) {
            const short revents = polled[i].revents | failed[i];
            if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) open.push_back(polled[i].fd);
        }
    }
    return open.size();
}

// For the calling process itself, the count includes the descriptor that opendir() holds while
// counting.
size_t fdCountOf(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/fd");
}

size_t threadCountOf(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

size_t residentKbOf(pid_t pid) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // rfind() with position 0 tests for a prefix. std::stoul skips the blanks and stops at the
        // unit, so "VmRSS:  1234 kB" gives 1234. Without such a line, as for a process that has
        // ended, the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

long cpuMillisOf(pid_t pid) {
    // The last ')' ends the command even when the command contains one: "7 (a) b) S 1" leaves "S
    // 1".
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command (which may hold spaces): state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    // Multiplies before dividing to keep the fraction of a second: at 100 ticks a second, 3 + 4
    // ticks give 70 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

}  // namespace volume::test
