// Feeds arbitrary transactions to BnVolumeManager::onTransact, as any process that can reach the
// service could send them: any code, any flags, any bytes, with binders and descriptors among
// them, from callers of any process and user id. The input is
//   [code][flags][shape][caller][payload...]
// `code` picks a transaction code (the interface's own, its neighbours, the platform's, or four
// raw bytes taken from the payload); `flags` is the flags word's low byte; `shape` says how the
// request is built (see buildRequest); `caller` picks the calling process and user id.
//
// Besides the sanitizers' checks, it ends the process when the stub breaks its contract: a reply
// of the interface's codes without its leading 0; a one-way registry call, or a binder of this
// process sent by another process, that is not refused with its status or registers anything; a
// startup, shutdown or dump of a caller who is not admitted that reaches the implementation; a
// registration left behind once its caller has removed it.

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <log/log.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>

namespace {

using android::BBinder;
using android::IBinder;
using android::IPCThreadState;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

void require(bool condition) {
    if (!condition) abort();
}

// Answers every operation and counts the calls that only an admitted caller may cause.
class FuzzVolumes : public volume::VolumeManagerImplItf {
public:
    int adminCalls = 0;  // startup, shutdown and dump

    int startup() override { return ++adminCalls, -5; }
    int shutdown() override { return ++adminCalls, 7; }
    void setNotifier(const sp<volume::VolumeManagerNotifierItf>& notifier) override {
        mNotifier = notifier;
    }
    int getVolumeCount() override { return 2; }
    sp<volume::VolumeItf> getVolume(unsigned int index) override {
        if (index >= 2) return nullptr;  // the stub must cope with a broken promise
        return sp<volume::Volume>::make();
    }
    String8 getServerVersion() override { return String8("fuzz"); }
    void dump(const android::Vector<String16>& args, String8& out) override {
        ++adminCalls;
        out.appendFormat("%zu args\n", args.size());
    }

private:
    sp<volume::VolumeManagerNotifierItf> mNotifier;
};

class SilentHandler : public virtual volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>&) override { return 0; }
    int detach(const sp<volume::VolumeItf>&) override { return 0; }
    int onEvent(unsigned int, int) override { return 0; }
};

struct Fixture {
    sp<FuzzVolumes> impl = sp<FuzzVolumes>::make();
    sp<volume::BnVolumeManager> stub = sp<volume::BnVolumeManager>::make(impl);
    sp<IBinder> notifier = sp<volume::BnVolumeManagerNotifier>::make(sp<SilentHandler>::make());
    sp<IBinder> plain = sp<BBinder>::make();
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
};

Fixture& fixture() {
    static Fixture* sFixture = [] {
        // The refusals log one line each; the fuzzer's output stays readable without them.
        __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
        return new Fixture();
    }();
    return *sFixture;
}

constexpr pid_t kOtherPid = 0x7ffffff0;
constexpr uid_t kOtherUid = 54321;

struct Caller {
    pid_t pid;
    uid_t uid;
};

Caller callerOf(uint8_t selector) {
    const pid_t pids[] = {getpid(), kOtherPid, 0};
    const uid_t uids[] = {geteuid(), 0, kOtherUid};
    return Caller{pids[selector % 3], uids[(selector / 3) % 3]};
}

bool admitted(const Caller& caller) {
    return caller.uid == 0 || caller.uid == geteuid();
}

// A binder for an object entry: null, a notifier stub of this process, the service's own stub,
// or a plain object.
sp<IBinder> binderOf(uint8_t selector) {
    Fixture& f = fixture();
    switch (selector % 4) {
        case 0:
            return nullptr;
        case 1:
            return f.notifier;
        case 2:
            return f.stub;
        default:
            return f.plain;
    }
}

// A descriptor for an object entry, owned by the caller: /dev/null, a pipe or a socket whose
// reader is gone (the dump's write fails at once, as it must without SIGPIPE).
int descriptorOf(uint8_t selector) {
    int ends[2];
    switch (selector % 3) {
        case 0:
            return fcntl(fixture().devNull, F_DUPFD_CLOEXEC, 0);
        case 1:
            if (pipe2(ends, O_CLOEXEC) != 0) return -1;
            break;
        default:
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
            break;
    }
    close(ends[0]);
    return ends[1];
}

uint32_t codeOf(uint8_t selector, const uint8_t** payload, size_t* size) {
    const uint32_t codes[] = {0,
                              1,
                              2,
                              3,
                              4,
                              5,
                              6,
                              7,
                              8,
                              IBinder::DUMP_TRANSACTION,
                              IBinder::INTERFACE_TRANSACTION,
                              IBinder::PING_TRANSACTION,
                              IBinder::SHELL_COMMAND_TRANSACTION,
                              IBinder::SYSPROPS_TRANSACTION,
                              IBinder::LAST_CALL_TRANSACTION};
    const size_t count = sizeof codes / sizeof codes[0];
    if (selector % 16 < count) return codes[selector % 16];
    uint32_t raw = 0;
    if (*size >= sizeof raw) {
        memcpy(&raw, *payload, sizeof raw);
        *payload += sizeof raw;
        *size -= sizeof raw;
    }
    return raw;
}

// A received parcel of `payload`, its objects placed where type words stand.
bool receive(uint8_t pick, const uint8_t* payload, size_t size, Parcel* request) {
    std::vector<Parcel::Object> objects;
    for (size_t offset = 0; offset + 24 <= size; offset += 4) {
        uint32_t type;
        memcpy(&type, payload + offset, sizeof type);
        Parcel::Object object;
        object.offset = offset;
        if (type == android::BINDER_TYPE_BINDER || type == android::BINDER_TYPE_HANDLE) {
            object.binder = binderOf(pick++);
        } else if (type == android::BINDER_TYPE_FD) {
            object.kind = Parcel::ObjectKind::kFileDescriptor;
            object.fd = descriptorOf(pick++);
        } else {
            continue;
        }
        objects.push_back(std::move(object));
        offset += 20;  // objects do not overlap
    }
    return request->ipcSetDataWithObjects(payload, size, std::move(objects)) == android::NO_ERROR;
}

// Builds the request. `shape`:
//   bit 3     the payload alone, as a received parcel: object entries (binders or descriptors,
//             kinds picked from the other bits in turn) wherever it holds an object's type word
//   otherwise:
//   bits 0-1  what comes first: nothing, the manager's token, the notifier's token, a descriptor
//   bit 2     then a binder (kind from bits 4-5)
//   bit 7     then the payload as plain bytes
bool buildRequest(uint8_t shape, const uint8_t* payload, size_t size, Parcel* request) {
    if (shape & 8) return receive(shape, payload, size, request);
    switch (shape & 3) {
        case 1:
            request->writeInterfaceToken(volume::IVolumeManager::descriptor);
            break;
        case 2:
            request->writeInterfaceToken(volume::IVolumeManagerNotifier::descriptor);
            break;
        case 3: {
            const int fd = descriptorOf(shape >> 4);
            if (fd >= 0) request->writeFileDescriptor(fd, true);
            break;
        }
        default:
            break;
    }
    if (shape & 4) request->writeStrongBinder(binderOf(shape >> 4));
    if (shape & 0x80) request->write(payload, size);
    request->setDataPosition(0);
    return true;
}

// Removes whatever `caller` has registered.
void clearRegistration(const Caller& caller) {
    Fixture& f = fixture();
    IPCThreadState* self = IPCThreadState::self();
    self->pushChain(nullptr, nullptr, caller.pid, caller.uid);
    (void)f.stub->removeNotifier(f.plain);
    self->popChain();
}

// The number of registrations, as the dump lists them (a direct call: always admitted).
int registrySize() {
    int ends[2];
    require(pipe2(ends, O_CLOEXEC) == 0);
    android::Vector<String16> args;
    args.push_back(String16("notifier"));
    require(fixture().stub->dump(ends[1], args) == android::NO_ERROR);
    close(ends[1]);
    char text[4096];
    const ssize_t n = read(ends[0], text, sizeof text - 1);
    close(ends[0]);
    require(n > 0);
    text[n] = '\0';
    int count = -1;
    const char* line = strstr(text, "notifier size[");
    require(line != nullptr && sscanf(line, "notifier size[%d]", &count) == 1);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    Fixture& f = fixture();
    const uint8_t* payload = data + 4;
    size_t payloadSize = size - 4;
    const uint32_t code = codeOf(data[0], &payload, &payloadSize);
    const uint32_t flags = data[1];
    const uint8_t shape = data[2];
    const Caller caller = callerOf(data[3]);

    Parcel request;
    if (!buildRequest(shape, payload, payloadSize, &request)) return 0;
    const int adminCallsBefore = f.impl->adminCalls;
    Parcel reply;
    IPCThreadState* self = IPCThreadState::self();
    self->pushChain(nullptr, nullptr, caller.pid, caller.uid);
    const status_t status = f.stub->onTransact(code, request, &reply, flags);
    self->popChain();

    const bool ownCode = code >= volume::IVolumeManager::ADD_NOTIFIER &&
                         code <= volume::IVolumeManager::GET_SERVER_VERSION;
    if (ownCode) {
        reply.setDataPosition(0);
        require(reply.dataSize() >= 4 && reply.readInt32() == 0);
        require(status == android::NO_ERROR || status == android::PERMISSION_DENIED);
    }
    const bool oneWay = (flags & IBinder::FLAG_ONEWAY) != 0;
    const bool registryCall = code == volume::IVolumeManager::ADD_NOTIFIER ||
                              code == volume::IVolumeManager::REMOVE_NOTIFIER;
    if (registryCall && status == android::NO_ERROR) {
        const int32_t result = reply.readInt32();
        // Every binder here is an object of this process: from another process it is refused.
        if (oneWay) {
            require(result == android::INVALID_OPERATION);
        } else if (code == volume::IVolumeManager::ADD_NOTIFIER && caller.pid == kOtherPid) {
            require(result == android::BAD_VALUE);
        } else if (caller.pid == 0) {
            require(result == android::INVALID_OPERATION || result == android::BAD_VALUE);
        }
    }
    const bool mayRegister =
            code == volume::IVolumeManager::ADD_NOTIFIER && !oneWay && caller.pid == getpid();
    if (!mayRegister) require(registrySize() == 0);
    if (!admitted(caller)) require(f.impl->adminCalls == adminCallsBefore);
    clearRegistration(callerOf(0));
    require(registrySize() == 0);
    return 0;
}
