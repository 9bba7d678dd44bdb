// A volume manager service process for the multi-process tests.
//
//   manager_service <service-name>
//
// Publishes a BnVolumeManager under the name, prints "ready <pid>" and serves until killed. Its
// implementation answers: startup -5, shutdown INT_MIN, getVolumeCount 3, getVolume(i) a volume
// named "volume<i>" for i < 3 and null beyond (which the stub answers with empty texts),
// getServerVersion "manager_service 2.0"; its dump appends "impl dump <n> args\n".
// getVolume(kOversizedIndex) returns a volume whose name and UUID are 600 KiB each: its parcel
// form cannot fit in one transaction, while the texts after the UUID would.

#include <stdio.h>
#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <climits>
#include <string>

#include <volume/IVolumeManager.h>
#include <volume/Volume.h>

using android::sp;
using android::String16;
using android::String8;

namespace {

constexpr unsigned int kOversizedIndex = 1000;

sp<volume::VolumeItf> oversizedVolume() {
    const std::string big(600 * 1024, 'n');
    String8 name(big.c_str()), uuid(std::string(600 * 1024, 'u').c_str()), label("LABEL"),
            format("ext4"), access("/access"), device("/dev/block/vol"), mount("/mnt/vol"),
            mbr("/dev/block/mbr");
    return new volume::Volume(name, uuid, label, format, access, device, mount, mbr);
}

class Impl : public volume::VolumeManagerImplItf {
public:
    int startup() override { return -5; }
    int shutdown() override { return INT_MIN; }
    void setNotifier(const sp<volume::VolumeManagerNotifierItf>& notifier) override {
        mNotifier = notifier;
    }
    int getVolumeCount() override { return 3; }
    sp<volume::VolumeItf> getVolume(unsigned int index) override {
        if (index == kOversizedIndex) return oversizedVolume();
        if (index >= 3) return nullptr;
        String8 name(("volume" + std::to_string(index)).c_str());
        String8 uuid("0000-1111"), label("LABEL"), format("ext4"), access("/access"),
                device("/dev/block/vol"), mount("/mnt/vol"), mbr("/dev/block/mbr");
        return new volume::Volume(name, uuid, label, format, access, device, mount, mbr);
    }
    String8 getServerVersion() override { return String8("manager_service 2.0"); }
    void dump(const android::Vector<String16>& args, String8& out) override {
        out.appendFormat("impl dump %zu args\n", args.size());
    }

private:
    sp<volume::VolumeManagerNotifierItf> mNotifier;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <service-name>\n", argv[0]);
        return 2;
    }
    sp<volume::BnVolumeManager> stub = new volume::BnVolumeManager(new Impl());
    if (android::defaultServiceManager()->addService(String16(argv[1]), stub) != android::OK) {
        fprintf(stderr, "addService failed\n");
        return 1;
    }
    android::ProcessState::self()->startThreadPool();
    printf("ready %d\n", getpid());
    fflush(stdout);
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
