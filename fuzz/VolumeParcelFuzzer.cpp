// Feeds arbitrary bytes to every decoder of volume data that another process can reach: the
// parcel form (as a manager reply or a notifier request carries it), the content forms, and the
// notifier stub's dispatch. The first byte picks the target; the rest is the input. Every volume
// read is sent on in the parcel form and read back, and every content form read is written, read
// into a new record and written again: what comes back must be the same, byte for byte, or the
// fuzzer aborts.
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeMbr.h>

#include <binder/Parcel.h>
#include <utils/String8.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "support/FuzzInput.h"

namespace {

using android::Parcel;
using android::sp;
using android::String8;
using volume::fuzz::require;

// The same bytes, embedded NULs included.
bool sameText(const String8& a, const String8& b) {
    return a.length() == b.length() && memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

bool sameData(const Parcel& a, const Parcel& b) {
    return a.dataSize() == b.dataSize() && memcmp(a.data(), b.data(), a.dataSize()) == 0;
}

// The eight getter results, in getter order.
std::vector<String8> textsOf(volume::VolumeItf& volume) {
    return {volume.getName(),      volume.getUuid(),       volume.getLabel(),
            volume.getFormat(),    volume.getAccessPath(), volume.getDevicePath(),
            volume.getMountPath(), volume.getMbrPath()};
}

void requireSameTexts(volume::VolumeItf& a, volume::VolumeItf& b, const char* what) {
    const std::vector<String8> first = textsOf(a);
    const std::vector<String8> second = textsOf(b);
    for (size_t i = 0; i < first.size(); ++i) require(sameText(first[i], second[i]), what);
}

// Reads every text, as a receiver would, and sends the volume on again: the parcel form is read
// whole, and its receiver reports the same eight texts.
void useVolume(const sp<volume::VolumeItf>& volume) {
    Parcel again;
    volume::serializeVolume(again, volume);
    again.setDataPosition(0);
    sp<volume::VolumeItf> received = volume::deserializeVolume(again);
    require(received != nullptr, "deserializeVolume gives a volume");
    require(again.dataPosition() == again.dataSize(), "the parcel form is read whole");
    requireSameTexts(*volume, *received, "the parcel form carries the eight texts");
}

// Writes the content form of `record`, reads it into a new record and writes that one's: the
// form is read whole, and the two forms are the same bytes. Returns the new record.
template <typename Record>
sp<Record> copyThroughContent(Record& record, const char* what) {
    Parcel first;
    record.writeToContent(&first);
    first.setDataPosition(0);
    sp<Record> copy = sp<Record>::make();
    copy->createFromContent(&first);
    require(first.dataPosition() == first.dataSize(), what);
    Parcel second;
    copy->writeToContent(&second);
    require(sameData(first, second), what);
    return copy;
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
            sp<volume::Volume> copy =
                    copyThroughContent(*restored, "the Volume content form carries every field");
            requireSameTexts(*restored, *copy, "the Volume content form keeps the texts");
            break;
        }
        case 2: {
            sp<volume::VolumeMbr> mbr = sp<volume::VolumeMbr>::make();
            mbr->createFromContent(&parcel);
            (void)copyThroughContent(*mbr, "the VolumeMbr content form carries every field");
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
