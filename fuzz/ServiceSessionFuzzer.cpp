// Plays a hostile client against a volume manager served over the socket transport in this
// process: the service's threads read what the fuzzer writes on a real connection, so the whole
// service side (handshake, frame reading across writes, calls, object references, descriptors,
// releases, and the teardown of a session) runs on bytes of its choosing. The input is
//   [mode][split][bytes...]
// `mode` bit 0: say a correct hello (a new session) and wait for its answer before the bytes;
// otherwise the bytes are the first thing on the connection. Bits 1-2: how many descriptors (of
// /dev/null) go beside the first write. Bit 3: the second write goes on a second connection that
// joins the session of that hello, as a forward channel, or (bit 4) as a reverse one. `split`:
// where the bytes are cut into two writes, as a fraction of their length in 256ths (0: one write).
//
// Besides the sanitizers' checks, it ends the process when the service breaks its contract: a
// connection whose peer has shut its end down that the service does not close within a bound,
// or an honest client, on a new connection after each input, not answered getVolumeCount
// correctly.

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/VolumeManagerImplItf.h>

#include "../tests/support/FakeVolumeManager.h"
#include "../tests/support/RawPeer.h"
#include "rpc/FrameCodec.h"
#include "support/FuzzInput.h"

namespace {

using android::Parcel;
using android::sp;
using android::String16;
using namespace android::rpc;
using volume::fuzz::require;

constexpr const char* kServiceName = "fuzz.service-session";
// How long the service may take to close a connection its peer shut down, and to answer the
// honest client; far above what either takes, so that only a service that hangs trips it.
constexpr auto kBound = std::chrono::seconds(20);

std::string gServiceDir;
std::string gServicePath;
std::vector<uint8_t> gCountCall;  // the frame of an honest getVolumeCount

// A session token as an honest client makes one: random, so that no input can learn the next
// one from the comparisons it sees.
uint64_t freshToken() {
    uint64_t token = 0;
    while (getrandom(&token, sizeof token, 0) != sizeof token || token == 0) {
    }
    return token;
}

// The service's last log lines, kept instead of printed (at fuzzing speed they would be all the
// output) and printed when the service breaks its contract.
class RecentLog {
public:
    static void keep(const struct __android_log_message* message) {
        std::lock_guard<std::mutex> lock(sMutex);
        sLines[sNext++ % kLines] = std::string(message->tag) + ": " + message->message;
    }
    static void print() {
        std::lock_guard<std::mutex> lock(sMutex);
        for (size_t i = sNext > kLines ? sNext - kLines : 0; i < sNext; ++i) {
            fprintf(stderr, "  log: %s\n", sLines[i % kLines].c_str());
        }
    }

private:
    static constexpr size_t kLines = 16;
    static inline std::mutex sMutex;
    static inline std::string sLines[kLines];
    static inline size_t sNext = 0;
};

// True when the service closes `fd` (whose writing end this side has shut down) within kBound;
// whatever it sends meanwhile is read and dropped.
bool closedByService(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    uint8_t sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) != 1) continue;
        const ssize_t n = read(fd, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

// An honest client on a new connection: hello, getVolumeCount, and the right answer. Null when
// it got that answer, else the step that failed.
const char* honestClientFails() {
    const int fd = volume::test::connectRaw(gServicePath);
    if (fd < 0) return strerror(errno);
    FrameHeader reply{};
    std::vector<uint8_t> body;
    const char* failed = nullptr;
    if (!volume::test::sayHello(fd, freshToken(), ChannelRole::kNewSession)) {
        failed = "no answer to its hello";
    } else if (!volume::test::sendAll(fd, gCountCall.data(), gCountCall.size())) {
        failed = "cannot send its call";
    } else if (!volume::test::readFrame(fd, &reply, &body, kBound)) {
        failed = "no reply";
    }
    close(fd);
    if (failed != nullptr) return failed;
    int32_t words[2] = {-1, -1};  // the reply's exception code and the count (0 here)
    if (body.size() >= sizeof words) memcpy(words, body.data(), sizeof words);
    const bool right = reply.type == static_cast<uint16_t>(FrameType::kReply) &&
                       reply.status == 0 && words[0] == 0 && words[1] == 0;
    return right ? nullptr : "a wrong reply";
}

void requireHonestClientAnswered(const char* when) {
    const char* failed = honestClientFails();
    if (failed == nullptr) return;
    fprintf(stderr,
            "ServiceSessionFuzzer: %s, an honest client was not served: %s (%zu descriptors, %zu "
            "threads)\n",
            when, failed, volume::test::fdCountOf(getpid()), volume::test::threadCountOf(getpid()));
    RecentLog::print();
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/service-session-fuzzer-XXXXXX";
    require(mkdtemp(dir) != nullptr, "cannot make the service directory");
    setenv("BINDER_SOCKET_DIR", dir, 1);
    // Short deadlines: an input that leaves the service waiting on this side costs little.
    setenv("BINDER_HELLO_TIMEOUT_MS", "200", 1);
    setenv("BINDER_FRAME_TIMEOUT_MS", "200", 1);
    setenv("BINDER_WRITE_TIMEOUT_MS", "200", 1);
    setenv("BINDER_CALLBACK_TIMEOUT_MS", "200", 1);
    gServicePath = std::string(dir) + "/" + kServiceName;
    gServiceDir = dir;
    atexit([] {
        unlink(gServicePath.c_str());
        rmdir(gServiceDir.c_str());
    });
    __android_log_set_logger(RecentLog::keep);

    sp<volume::BnVolumeManager> stub = sp<volume::BnVolumeManager>::make(
            sp<volume::VolumeManagerImplItf>(sp<volume::test::FixedVolumeManager>::make()));
    require(android::defaultServiceManager()->addService(String16(kServiceName), stub) ==
                    android::NO_ERROR,
            "cannot publish the service");
    android::ProcessState::self()->startThreadPool();

    Parcel request;
    require(request.writeInterfaceToken(volume::IVolumeManager::descriptor) == android::NO_ERROR,
            "cannot write the interface token");
    gCountCall = volume::test::callFrame(
            volume::IVolumeManager::GET_VOLUME_COUNT,
            std::vector<uint8_t>(request.data(), request.data() + request.dataSize()));
    requireHonestClientAnswered("before any input");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = input[0];
    const std::vector<uint8_t> bytes(input + 2, input + size);
    // The first write: up to the split, or everything when the split is at the start.
    size_t firstSize = bytes.size() * input[1] / 256;
    if (firstSize == 0) firstSize = bytes.size();
    const int fdCount = (mode >> 1) & 3;

    const int fd = volume::test::connectRaw(gServicePath);
    require(fd >= 0, "cannot connect to the service");
    // A step fails once the service has dropped the connection, which is its right.
    bool open = true;
    const uint64_t token = freshToken();
    if ((mode & 1) != 0) open = volume::test::sayHello(fd, token, ChannelRole::kNewSession);
    if (open && firstSize > 0) {
        const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + firstSize);
        open = fdCount > 0 ? volume::test::sendWithFds(fd, first, fdCount)
                           : volume::test::sendAll(fd, first.data(), first.size());
    }
    // The second write, on the first connection or on one that joins its session.
    int joined = -1;
    if ((mode & 8) != 0) {
        joined = volume::test::connectRaw(gServicePath);
        require(joined >= 0, "cannot connect to the service");
        const ChannelRole role =
                (mode & 16) != 0 ? ChannelRole::kJoinReverse : ChannelRole::kJoinForward;
        open = volume::test::sayHello(joined, token, role);
    }
    if (open && firstSize < bytes.size()) {
        (void)volume::test::sendAll(joined >= 0 ? joined : fd, bytes.data() + firstSize,
                                    bytes.size() - firstSize);
    }
    for (const int channel : {fd, joined}) {
        if (channel < 0) continue;
        shutdown(channel, SHUT_WR);
        if (!closedByService(channel)) {
            RecentLog::print();
            require(false, "the service kept a connection its peer had shut down");
        }
        close(channel);
    }
    requireHonestClientAnswered("after the input");
    return 0;
}
