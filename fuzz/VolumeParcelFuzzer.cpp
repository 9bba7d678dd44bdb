// Feeds arbitrary bytes to every decoder of volume data that another process can reach: the
// parcel form (as a manager reply or a notifier request carries it), the content forms, and the
// notifier stub's dispatch. The first byte picks the target; the rest is the input.
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeMbr.h>

#include <binder/Parcel.h>
#include <utils/String8.h>

#include <stddef.h>
#include <stdint.h>

namespace {

using android::Parcel;
using android::sp;
using android::String8;

// Reads every text, as a receiver would, and sends the volume on again.
void useVolume(const sp<volume::VolumeItf>& volume) {
    size_t total = 0;
    total += volume->getName().length() + volume->getUuid().length();
    total += volume->getLabel().length() + volume->getFormat().length();
    total += volume->getAccessPath().length() + volume->getDevicePath().length();
    total += volume->getMountPath().length() + volume->getMbrPath().length();
    Parcel again;
    volume::serializeVolume(again, volume);
    if (again.dataSize() < total) __builtin_trap();  // every text is written whole
}

class Handler : public virtual volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>& volume) override {
        useVolume(volume);
        return 1;
    }
    int detach(const sp<volume::VolumeItf>& volume) override {
        useVolume(volume);
        return 2;
    }
    int onEvent(unsigned int code, int value) override { return static_cast<int>(code) ^ value; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t target = data[0] % 4;
    Parcel parcel;
    if (parcel.setData(data + 1, size - 1) != android::NO_ERROR) return 0;

    switch (target) {
        case 0:
            useVolume(volume::deserializeVolume(parcel));
            break;
        case 1: {
            sp<volume::Volume> restored = sp<volume::Volume>::make();
            restored->createFromContent(&parcel);
            useVolume(restored);
            Parcel content;
            restored->writeToContent(&content);
            break;
        }
        case 2: {
            sp<volume::VolumeMbr> mbr = sp<volume::VolumeMbr>::make();
            mbr->createFromContent(&parcel);
            Parcel content;
            mbr->writeToContent(&content);
            break;
        }
        case 3: {
            // The next byte picks the code (the notifier's three and a few beyond) and whether a
            // valid interface token comes first; the rest is the request.
            if (size < 2) return 0;
            const uint8_t selector = data[1];
            Parcel request;
            if (selector & 0x80) {
                request.writeInterfaceToken(volume::IVolumeManagerNotifier::descriptor);
            }
            if (size > 2 && request.write(data + 2, size - 2) != android::NO_ERROR) return 0;
            request.setDataPosition(0);
            sp<volume::BnVolumeManagerNotifier> stub =
                    sp<volume::BnVolumeManagerNotifier>::make(sp<Handler>::make());
            Parcel reply;
            (void)stub->transact(selector % 8, request, &reply, 0);
            break;
        }
    }
    return 0;
}
