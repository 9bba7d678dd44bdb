// Feeds arbitrary transactions to BnVolumeManagerNotifier::onTransact, as the service (or any
// process holding the notifier's binder) could send them: any code, any flags, any bytes, with
// binders and descriptors among them. The input is
//   [code][flags][shape][payload...]
// `code` picks a transaction code (the interface's own, its neighbours, the platform's, or four
// raw bytes from the payload); `flags` is the flags word's low byte; `shape` says whether the
// interface token comes first and whether the payload is a received parcel with object entries.
//
// Besides the sanitizers' checks, it ends the process when the stub breaks its contract: a call of
// the interface's codes that reaches the handler without the right token or does not answer with
// the handler's result alone; any other code that reaches the handler.

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;

void require(bool condition) {
    if (!condition) abort();
}

// Counts its calls and answers each with a result of its own. Reads every field of the volumes
// it receives, as a client's handler may.
class CountingHandler : public virtual volume::VolumeManagerNotifierItf {
public:
    int calls = 0;
    static constexpr int kResult = -77;

    int attach(const sp<volume::VolumeItf>& volume) override { return received(volume); }
    int detach(const sp<volume::VolumeItf>& volume) override { return received(volume); }
    int onEvent(unsigned int, int) override { return ++calls, kResult; }

private:
    int received(const sp<volume::VolumeItf>& volume) {
        require(volume != nullptr);
        size_t total = volume->getName().length() + volume->getUuid().length() +
                       volume->getLabel().length() + volume->getFormat().length() +
                       volume->getAccessPath().length() + volume->getDevicePath().length() +
                       volume->getMountPath().length() + volume->getMbrPath().length();
        (void)total;
        return ++calls, kResult;
    }
};

struct Fixture {
    sp<CountingHandler> handler = sp<CountingHandler>::make();
    sp<volume::BnVolumeManagerNotifier> stub = sp<volume::BnVolumeManagerNotifier>::make(handler);
    sp<IBinder> plain = sp<android::BBinder>::make();
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
};

Fixture& fixture() {
    static Fixture* sFixture = new Fixture();
    return *sFixture;
}

uint32_t codeOf(uint8_t selector, const uint8_t** payload, size_t* size) {
    const uint32_t codes[] = {0,
                              1,
                              2,
                              3,
                              4,
                              IBinder::DUMP_TRANSACTION,
                              IBinder::INTERFACE_TRANSACTION,
                              IBinder::PING_TRANSACTION,
                              IBinder::SHELL_COMMAND_TRANSACTION,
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

// `shape`: bits 0-1 what comes first (nothing, the notifier's token, the manager's token, a
// descriptor); bit 2 the payload as a received parcel, object entries (the stub, a plain object
// or /dev/null) wherever it holds an object's type word, else appended as plain bytes.
bool buildRequest(uint8_t shape, const uint8_t* payload, size_t size, Parcel* request) {
    Fixture& f = fixture();
    if (shape & 4) {
        std::vector<Parcel::Object> objects;
        uint8_t pick = shape >> 3;
        for (size_t offset = 0; offset + 24 <= size; offset += 4) {
            uint32_t type;
            memcpy(&type, payload + offset, sizeof type);
            Parcel::Object object;
            object.offset = offset;
            if (type == android::BINDER_TYPE_BINDER || type == android::BINDER_TYPE_HANDLE) {
                object.binder = (pick++ % 2) ? sp<IBinder>(f.stub) : f.plain;
            } else if (type == android::BINDER_TYPE_FD) {
                object.kind = Parcel::ObjectKind::kFileDescriptor;
                object.fd = fcntl(f.devNull, F_DUPFD_CLOEXEC, 0);
            } else {
                continue;
            }
            objects.push_back(std::move(object));
            offset += 20;
        }
        return request->ipcSetDataWithObjects(payload, size, std::move(objects)) ==
               android::NO_ERROR;
    }
    switch (shape & 3) {
        case 1:
            request->writeInterfaceToken(volume::IVolumeManagerNotifier::descriptor);
            break;
        case 2:
            request->writeInterfaceToken(volume::IVolumeManager::descriptor);
            break;
        case 3:
            request->writeDupFileDescriptor(f.devNull);
            break;
        default:
            break;
    }
    request->write(payload, size);
    request->setDataPosition(0);
    return true;
}

// Whether `request` begins with the notifier's interface token.
bool hasNotifierToken(const Parcel& request) {
    request.setDataPosition(0);
    const bool matches = request.checkInterface(fixture().stub.get());
    request.setDataPosition(0);
    return matches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Fixture& f = fixture();
    const uint8_t* payload = data + 3;
    size_t payloadSize = size - 3;
    const uint32_t code = codeOf(data[0], &payload, &payloadSize);
    const uint32_t flags = data[1];
    Parcel request;
    if (!buildRequest(data[2], payload, payloadSize, &request)) return 0;
    const bool tokenMatches = hasNotifierToken(request);

    const int callsBefore = f.handler->calls;
    Parcel reply;
    const status_t status = f.stub->onTransact(code, request, &reply, flags);
    const int calls = f.handler->calls - callsBefore;

    const bool ownCode = code >= volume::IVolumeManagerNotifier::ON_EVENT &&
                         code <= volume::IVolumeManagerNotifier::DETACH;
    if (!ownCode) {
        require(calls == 0);
    } else if (!tokenMatches) {
        require(status == android::PERMISSION_DENIED && calls == 0 && reply.dataSize() == 0);
    } else {
        reply.setDataPosition(0);
        require(status == android::NO_ERROR && calls == 1 && reply.dataSize() == 4 &&
                reply.readInt32() == CountingHandler::kResult);
    }
    return 0;
}
