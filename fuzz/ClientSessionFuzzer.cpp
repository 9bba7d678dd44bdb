// Plays a hostile service against a client of this process: the client looks the volume manager
// up, which connects to a socket this fuzzer listens on, and calls it; what the client's
// transport reads back (the answer to its hello, replies, calls on its objects, releases,
// descriptors, a stream cut anywhere) is the fuzzer's bytes, written on the accepted connection,
// whose writing end is then shut. The input is
//   [mode][bytes...]
// `mode` bit 0: answer the hello correctly before the bytes; otherwise the bytes are the first
// thing the client reads. Bits 1-2: how many descriptors (of /dev/null) go beside the bytes.
// Bits 3-4: the call (getVolumeCount, getVolume, getServerVersion, addNotifier with no
// notifier). Bit 5: a second call after the first.
//
// Besides the sanitizers' checks, it ends the process when the client breaks its contract: a
// call that does not come back once the service has gone, or descriptors of the connection or
// its frames left open once the client has dropped the service.

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <volume/IVolumeManager.h>

#include "../tests/support/RawPeer.h"
#include "rpc/FrameCodec.h"
#include "support/FuzzInput.h"

namespace {

using android::IBinder;
using android::sp;
using android::String16;
using namespace android::rpc;
using volume::fuzz::require;

constexpr const char* kServiceName = "fuzz.client-session";
// How long the client may take to send its hello; far above what it takes.
constexpr auto kBound = std::chrono::seconds(20);

std::string gServiceDir;
int gListener = -1;

void call(const sp<volume::IVolumeManager>& manager, int which) {
    switch (which) {
        case 0:
            (void)manager->getVolumeCount();
            break;
        case 1:
            (void)manager->getVolume(0);
            break;
        case 2:
            (void)manager->getServerVersion();
            break;
        default:
            (void)manager->addNotifier(nullptr);
            break;
    }
}

// One lookup of the service and its calls, answered with `bytes` as `mode` says (see above).
void serveLookup(uint8_t mode, const std::vector<uint8_t>& bytes) {
    // The lookup connects and sends the hello; the session's answer is read by the first call.
    sp<IBinder> binder = android::defaultServiceManager()->checkService(String16(kServiceName));
    require(binder != nullptr, "the client did not connect");
    // The connection is made before the lookup returns: a lookup that made none reused a
    // session that should have ended with the last input.
    struct pollfd pending = {gListener, POLLIN, 0};
    require(poll(&pending, 1, 0) == 1, "the client reused a session of a service that had gone");
    const int fd = accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
    require(fd >= 0, "cannot accept the client");
    FrameHeader hello{};
    std::vector<uint8_t> body;
    require(volume::test::readFrame(fd, &hello, &body, kBound) &&
                    hello.type == static_cast<uint16_t>(FrameType::kHello),
            "the client did not say hello");
    bool open = true;
    if ((mode & 1) != 0) {
        const FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
        open = volume::test::sendAll(fd, &ack, sizeof ack);
    }
    const int fdCount = (mode >> 1) & 3;
    if (open && !bytes.empty()) {
        (void)(fdCount > 0 ? volume::test::sendWithFds(fd, bytes, fdCount)
                           : volume::test::sendAll(fd, bytes.data(), bytes.size()));
    }
    shutdown(fd, SHUT_WR);

    {
        const sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(binder);
        require(manager != nullptr, "no interface on the service's proxy");
        call(manager, (mode >> 3) & 3);
        if ((mode & 32) != 0) call(manager, (mode >> 3) & 3);
    }
    binder.clear();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/client-session-fuzzer-XXXXXX";
    require(mkdtemp(dir) != nullptr, "cannot make the service directory");
    gServiceDir = dir;
    setenv("BINDER_SOCKET_DIR", dir, 1);
    setenv("BINDER_FRAME_TIMEOUT_MS", "200", 1);
    setenv("BINDER_WRITE_TIMEOUT_MS", "200", 1);
    // The client logs every fault of the service it finds; at fuzzing speed that is all the
    // output.
    __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
    gListener = volume::test::listenRaw(gServiceDir + "/" + kServiceName, 4);
    require(gListener >= 0, "cannot listen as the service");
    atexit([] {
        unlink((gServiceDir + "/" + kServiceName).c_str());
        rmdir(gServiceDir.c_str());
    });
    // A first lookup and call, answered correctly, opens what the process keeps for good.
    const FrameHeader reply = makeHeader(FrameType::kReply, 2 * sizeof(int32_t), 0, 0);
    const int32_t count[2] = {0, 0};
    std::vector<uint8_t> answer(sizeof reply + sizeof count);
    memcpy(answer.data(), &reply, sizeof reply);
    memcpy(answer.data() + sizeof reply, count, sizeof count);
    serveLookup(1, answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) return 0;
    const size_t before = volume::test::fdCountOf(getpid());
    serveLookup(input[0], std::vector<uint8_t>(input + 1, input + size));
    require(volume::test::fdCountOf(getpid()) == before,
            "the client kept descriptors of a service that had gone");
    return 0;
}
